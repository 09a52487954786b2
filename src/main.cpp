#include "core/startup.h"

int main() { quvo::run(); }
