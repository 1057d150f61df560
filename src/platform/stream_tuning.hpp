// Which stream parameters (kernels/stream_params.hpp) a load installs: the
// row of the built-in table for this processor (keyed by vendor, family and
// model, with a default row), or a row that `talvek tune` measured on this
// machine and saved. TALVEK_TUNE names another file, or turns the saved file
// off ("off"). A saved file that cannot be read, or that another processor
// made, is ignored with a warning. Log target talvek::syscheck.
#pragma once

#include <string>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "kernels/stream_params.hpp"

namespace talvek {

// The built-in row for a processor; `note` tells which row it was.
StreamParams builtin_stream_params(const CpuIdentity& cpu, std::string* note = nullptr);

// Where tuning is saved and read: TALVEK_TUNE when it names a file, otherwise
// $XDG_CACHE_HOME/talvek/stream_tuning.json (~/.cache when that is unset).
// Empty when TALVEK_TUNE turns tuning off.
std::string stream_tuning_path();

// A saved row, when the file is well formed and was made on a processor of
// the same vendor, family and model. Errors say which it is not.
Result<StreamParams> read_stream_tuning(const std::string& path, const CpuIdentity& cpu);
// Writes a row measured on `cpu` (through a temporary name), with the
// measurements behind it as free text.
Result<void> write_stream_tuning(const std::string& path, const CpuIdentity& cpu, const StreamParams& params,
                                 const std::string& details);

struct StreamChoice {
  StreamParams params;
  std::string source;  // "built-in (...)", or the saved file's path
};
// The built-in row, replaced by the saved one where a usable file exists.
StreamChoice choose_stream_params();

}  // namespace talvek
