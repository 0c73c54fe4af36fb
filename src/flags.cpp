#include "flags.h"

namespace flags {

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n  -c string\n    \tset configuration file (default \"");
  text.append(kDefaultConfigPath);
  text.append("\")\n");
  return text;
}

namespace {

Outcome failure(std::string_view program, std::string line) {
  Outcome o;
  o.exit = true;
  o.exitStatus = 2;
  o.errorOutput = std::move(line);
  o.errorOutput.push_back('\n');
  o.errorOutput.append(UsageText(program));
  return o;
}

}  // namespace

Outcome Parse(std::string_view program, std::span<const std::string_view> args) {
  Outcome result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The options end at the first argument that is no flag, or a lone "-".
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" is consumed and ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        Outcome o;
        o.exit = true;
        o.exitStatus = 2;
        o.errorOutput = UsageText(program);
        return o;
      }
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -c");
      value = args[++i];
    }
    result.configPath.assign(value);
  }
  return result;
}

}  // namespace flags
