#pragma once
// Names of files made from user text. Linux takes at most 255 bytes in one
// name, which 85 CJK characters already pass, so every such name is fitted
// here: the user's text is cut, on a character boundary, and the parts that
// tell names apart (a prefix fixed by the caller, a version, a run prefix, an
// extension) are kept whole.

#include <filesystem>
#include <string>
#include <string_view>

namespace lumidra {

// NAME_MAX of the file systems the program writes to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// "{prefix}{text}{suffix}" within kMaxFileNameBytes: only `text` is cut, and
// a cut text loses the spaces and dots it would then end with. When prefix
// and suffix alone are too long, the result still is, and the file system
// refuses it.
std::string fit_file_name(std::string_view prefix, std::string_view text, std::string_view suffix = {});

// fit_file_name of "{prefix}{name}" keeping the extension of `name` (from
// its last dot, at most 32 bytes, not a leading dot).
std::string fit_file_name_keeping_extension(std::string_view prefix, std::string_view name);

// A fresh temporary file name beside `target`, ".{uuid}.tmp": short whatever
// the target's name, and hidden in a folder the user looks at.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

}  // namespace lumidra
