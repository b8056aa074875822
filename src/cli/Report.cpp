#include "cli/Report.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/Errors.hpp"
#include "base/FdIo.hpp"
#include "base/Text.hpp"
#include "cli/CLIArguments.hpp"
#include "cli/ExitStatus.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::report {

namespace {
void line(int fd, std::string_view text) {
  std::string bytes = text::sanitizeUtf8(text);
  bytes += '\n';
  fdio::writeAll(fd, bytes);
}
}  // namespace

void out(std::string_view text) { line(STDOUT_FILENO, text); }
void err(std::string_view text) { line(STDERR_FILENO, text); }

std::string description(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    return e.what();
  } catch (const CLIError& e) {
    return e.what();
  } catch (const ConfigError& e) {
    return e.what();
  } catch (const IntegrationError& e) {
    return e.what();
  } catch (...) {  // expected: anything else has no description
  }
  return {};
}

std::string failureText(const std::exception_ptr& failure) {
  std::string text = description(failure);
  return text.empty() ? std::string(kGeneralFailure) : text;
}

int failed(const std::exception_ptr& failure) {
  err(failureText(failure));
  return exitStatus::failure;
}

}  // namespace tarnwick::report
