// quillmoss: scripted runs of both soil-carbon models, with named inputs and labelled outputs.
#include "cli/options.hpp"

int main(int argc, char** argv) { return quillmoss::cli::run_command_line(argc, argv); }
