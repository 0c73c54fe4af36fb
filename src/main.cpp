// brambleway-quillcraft-tool: exports PrivateZone zones into zone files.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "config.h"
#include "export.h"
#include "flags.h"
#include "report.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  std::string_view program = argc > 0 ? argv[0] : "brambleway-quillcraft-tool";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::Outcome options = flags::Parse(program, args);
  if (options.exit) {
    std::fputs(options.errorOutput.c_str(), stderr);
    return options.exitStatus;
  }
  if (args.empty() && !base::Exists(std::string(flags::kDefaultConfigPath))) {
    std::fputs(flags::UsageText(program).c_str(), stderr);
    return 1;
  }

  auto config = LoadConfig(options.configPath);
  if (!config) {
    logConfigFailure(config.error());
    return 2;
  }

  auto service = ConnectPrivateZone(config->AccessKeyId, config->AccessKeySecret);
  for (const ZoneItem& zone : config->Zone) {
    auto exported = ExportZone(*service, zone);
    logMessage(zone.ZoneName, zone.ZoneId, exported ? nullptr : &exported.error());
  }
  return 0;
}
