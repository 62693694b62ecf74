#pragma once
// Shell completion: the scripts printed by "completion <shell>" and the
// answer format of the hidden "__complete" request they call.
#include <string>

namespace cli::detail {

// Bits of the directive line ":N" that ends a completion answer.
enum Directive : unsigned {
    directive_default = 0,
    directive_error = 1,          // complete nothing
    directive_no_space = 2,       // no space after the completed word
    directive_no_file_comp = 4,   // never fall back to file names
    directive_filter_ext = 8,     // candidates are file extensions to offer
    directive_filter_dirs = 16,   // offer directories (in the one candidate, if given)
    directive_keep_order = 32,    // keep the candidates' order
};

std::string directive_names(unsigned directive);

// text with every from replaced by to.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace cli::detail
