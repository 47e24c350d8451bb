#include "main/entry.hpp"

int main(int argc, char** argv) { return ostrel::run_entry(argc, argv); }
