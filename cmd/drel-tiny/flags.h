#pragma once
// A flag set with the syntax, messages, listing and exit statuses that the
// command line shows its users:
//
//   -name value, -name=value, --name value, --name=value
//   "--" ends the flags; so does "-" or any argument without a leading dash
//   -h, -help, --h, --help (also with "=value") print the listing
//
// Every flag takes a value. In exit-on-error mode the set ends the process
// itself: status 0 after a help request, 2 after an error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <drel/error.h>
#include "cmd/drel-tiny/process.h"

namespace drel::cli {

// What a holder keeps; decides its word in the listing and how a default
// is shown there.
enum class FlagKind { text, integer, list };

// Holds a flag's value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error set(std::string_view text) = 0;
  virtual std::string text() const = 0;
  virtual FlagKind kind() const = 0;
  // A secret's value is never shown: no default in the listing, no value
  // in a message.
  virtual bool secret() const { return false; }
};

// A text flag writing into a string it does not own.
class TextFlag final : public FlagValue {
 public:
  explicit TextFlag(std::string* target, bool secret = false) : target_(target), secret_(secret) {}
  Error set(std::string_view text) override;
  std::string text() const override { return *target_; }
  FlagKind kind() const override { return FlagKind::text; }
  bool secret() const override { return secret_; }

 private:
  std::string* target_;
  bool secret_;
};

// A signed 64-bit integer flag writing into an integer it does not own.
class IntFlag final : public FlagValue {
 public:
  explicit IntFlag(std::int64_t* target) : target_(target) {}
  Error set(std::string_view text) override;
  std::string text() const override { return std::to_string(*target_); }
  FlagKind kind() const override { return FlagKind::integer; }

 private:
  std::int64_t* target_;
};

// The reasons an integer is refused.
const Error& errParse();  // "parse error"
const Error& errRange();  // "value out of range"

// Reads a signed 64-bit integer. Base 10: an optional sign and decimal
// digits. Base 0: an optional sign and an integer literal: decimal, 0x
// (hexadecimal), 0o or a bare leading 0 (octal), 0b (binary), with single
// underscores between digits or after the prefix.
Result<std::int64_t> parseInt(std::string_view s, int base);

// A help request: the result of parse in report-only mode.
const Error& errHelp();  // "flag: help requested"

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string defValue;  // the holder's text when the flag was added
};

class FlagSet {
 public:
  enum class Mode { exitOnError, reportOnly };

  // `exit` ends the process in exit-on-error mode; if it returns, parse
  // returns the error instead.
  FlagSet(std::string name, Mode mode, Writer output, std::function<void(int)> exit = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Adds a flag with the holder's current text as its default. Fails when
  // the name is taken or cannot be written on a command line.
  Error add(std::shared_ptr<FlagValue> value, std::string name, std::string usage);
  // Sets *target to def, then adds a flag writing into it.
  Error addText(std::string* target, std::string name, std::string def, std::string usage);
  Error addInt(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  // Empties *target, then adds a secret text flag writing into it.
  Error addSecret(std::string* target, std::string name, std::string usage);

  // Replaces the listing printed after a failure or on a help request.
  void setUsage(std::function<void()> fn) { usage_ = std::move(fn); }

  // Parses flags from the front of args. Absent error: the flags ended and
  // args() holds the rest. Otherwise errHelp or the failure, after the
  // message and the listing went out (in exit-on-error mode only when the
  // exit function returned).
  Error parse(std::vector<std::string> args);
  const std::vector<std::string>& args() const { return args_; }

  // Calls fn for every flag in ascending byte order of the names.
  void visitAll(const std::function<void(const Flag&)>& fn) const;
  // The listing's entries of every flag.
  std::string defaults() const;
  // The title line and the entries.
  std::string listing() const;

  const std::string& name() const { return name_; }
  const Writer& output() const { return output_; }

 private:
  // One argument (two with a separate value). True when a flag was taken.
  bool parseOne(Error& err);
  Error fail(std::string message);
  // The argument of a syntax error as the message shows it.
  std::string shown(const std::string& arg) const;
  void usage() const;

  std::string name_;
  Mode mode_;
  Writer output_;
  std::function<void(int)> exit_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  std::size_t next_ = 0;  // the first argument not yet taken
};

// The listing of the set without the hidden flags: the title line and the
// entries, each showing as default what its holder holds now.
void printVisibleFlags(const FlagSet& set, const std::vector<std::string>& hidden);

}  // namespace drel::cli
