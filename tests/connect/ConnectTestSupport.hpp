#pragma once
// Helpers the tunnel tests share: hex, P-256 constants, and running the independent tools (openssl,
// node) that check our bytes from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test::connect {

std::string unhex(std::string_view hex);
// The P-256 prime p and order n, big-endian.
std::string primeP();
std::string orderN();
// a - b for equal-length big-endian numbers with a >= b.
std::string subtract(std::string_view a, std::string_view b);
// The X9.63 key at the end of an X.509 SubjectPublicKeyInfo in DER.
std::string pointOfSpki(std::string_view der);

// Runs the tool found on the search path (failing the test when it is missing) and returns its
// standard output; failing the test on a non-zero exit unless `mayFail`.
std::string runTool(const std::string& name, const std::vector<std::string>& args, bool mayFail = false,
                    int* status = nullptr);
void writeBytes(const std::filesystem::path& file, std::string_view bytes);
std::string readBytes(const std::filesystem::path& file);

}  // namespace tarnwick::test::connect
