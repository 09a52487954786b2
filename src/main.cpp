#include "lib.h"

int main() { quvo::run(); }
