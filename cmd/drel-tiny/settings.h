#pragma once
// Settings that the run command takes from the environment: the client
// name, comma-separated lists, the holder of a repeatable list flag whose
// environment default the first use on the command line replaces, and
// credentials that systemd hands to a service.

#include <string>
#include <vector>

#include <drel/error.h>
#include "cmd/drel-tiny/flags.h"
#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// "drel-tiny/<version>" for an empty suffix, "drel-tiny-<suffix>/<version>"
// for a suffix of 1 to 32 characters of a-z, 0-9 and "-"; anything else is
// refused.
Result<std::string> clientName(std::string_view suffix);

// The variable's value split at every ",", each piece without surrounding
// white space, empty pieces dropped.
std::vector<std::string> envList(const std::string& variable, const Getenv& getenv);

// The credential that holds the API key when a service is given it with
// LoadCredential=drel-api-key:FILE.
inline constexpr std::string_view kKeyCredential = "drel-api-key";

// A credential that systemd hands to a service: the file `name` in the
// directory $CREDENTIALS_DIRECTORY.
struct Credential {
  std::string path;  // empty when the variable is unset
  bool exists = false;
  std::string value;  // without the white space around it (the final line feed)
};

// Reads the credential `name`; its value is empty when the variable is
// unset or the file does not exist. An error names the file, never what
// it holds.
Result<Credential> credential(std::string_view name, const Getenv& getenv);

// A repeatable list flag. Its first use empties the list, dropping the
// entries from the environment; every use appends its value unchanged.
class EnvListFlag final : public FlagValue {
 public:
  // The list must outlive the holder.
  explicit EnvListFlag(std::vector<std::string>* list) : list_(list) {}
  Error set(std::string_view value) override;
  // The entries joined by ","; empty without a list.
  std::string text() const override;
  FlagKind kind() const override { return FlagKind::list; }

 private:
  std::vector<std::string>* list_;
  bool set_ = false;
};

}  // namespace drel::cli
