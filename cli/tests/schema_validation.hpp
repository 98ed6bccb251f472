// Validation of the program's JSON outputs against their schemas in schemas/, with Debian's
// python3-jsonschema.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/testing/program_run.hpp"

namespace kiv::testing {

// Whether python3-jsonschema is installed to validate with.
inline bool can_validate_schemas() {
  return run_shell("python3 -c 'import jsonschema'").status == 0;
}

// Validates each of `documents` (JSON text) against the schema file `schema` of schemas/,
// through files written into `dir`: status 0 when all match, else the output says which does not
// and why.
inline ProgramRun validate_with_schema(const std::filesystem::path& dir, const std::string& schema,
                                       const std::vector<std::string>& documents) {
  std::string files;
  for (std::size_t k = 0; k < documents.size(); ++k) {
    const std::filesystem::path file = dir / ("document-" + std::to_string(k) + ".json");
    std::ofstream(file) << documents[k];
    files += " " + file.string();
  }
  return run_shell(
      "python3 -c 'import json, sys, jsonschema; schema = json.load(open(sys.argv[1])); "
      "[jsonschema.validate(json.load(open(name)), schema) for name in sys.argv[2:]]' " +
      std::string(KIV_SCHEMAS) + "/" + schema + files);
}

}  // namespace kiv::testing
