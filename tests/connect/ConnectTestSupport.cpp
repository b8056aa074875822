#include "connect/ConnectTestSupport.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/Process.hpp"

namespace tarnwick::test::connect {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string primeP() { return unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"); }
std::string orderN() { return unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"); }

std::string subtract(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  int borrow = 0;
  for (size_t i = a.size(); i-- > 0;) {
    int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<char>(d < 0 ? d + 256 : d);
  }
  return out;
}

std::string pointOfSpki(std::string_view der) { return std::string(der.substr(der.size() - 65)); }

std::string runTool(const std::string& name, const std::vector<std::string>& args, bool mayFail, int* status) {
  auto program = process::find(name);
  EXPECT_TRUE(program) << name << " is needed for this test and was not found";
  if (!program) return "";
  process::Options options;
  options.outputOnly = true;
  auto result = process::run(*program, args, options);
  if (status) *status = result.status;
  if (!mayFail) {
    EXPECT_EQ(result.status, 0) << name << " failed: " << result.output;
  }
  return result.output;
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnwick::test::connect
