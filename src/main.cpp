/*
 * The entry point does nothing but call quvo::run from program/startup.h.
 */
#include "program/startup.h"

int main() { quvo::run(); }
