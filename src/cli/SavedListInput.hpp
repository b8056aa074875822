#pragma once
// The input of save-actions and save-sites: the whole of standard input, refused as soon as it grows
// past the list file's limit.
#include <cstddef>
#include <string>

namespace tarnwick::savedLists {

// Standard input read in pieces of 8,192 bytes; ServiceError::badRequest once more than `limit`
// bytes came (nothing is saved then), std::system_error when a read fails.
std::string readInput(size_t limit);

}  // namespace tarnwick::savedLists
