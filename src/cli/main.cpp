#include "cli/Entry.hpp"

int main(int argc, char** argv) { return tarnwick::entry::main(argc, argv); }
