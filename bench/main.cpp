// The main of every bench that has none of its own.
#include "report.hpp"

int main(int argc, char** argv) { return hv::bench::run(argc, argv); }
