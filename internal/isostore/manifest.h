// The MANIFEST files published beside FreeBSD release archives (file name, SHA-256 digest, then
// further fields, separated by tabs), and the same text pasted into the front end's upload form.
#pragma once

#include <map>
#include <string>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::isostore {

// A table from file name to expected digest, read line by line: each line trimmed, empty lines
// and lines that begin with "#" passed over, the rest split on runs of white space; a line of at
// least two fields maps its first to its second (a later line wins), a line of one field is
// ignored. Lines may hold up to 1 MiB. Errors: "isostore: reading manifest: <cause>", the cause
// being the reader's error or "line exceeds 1048576 bytes".
core::Result<std::map<std::string, std::string>> ParseManifest(core::Reader& r);

}  // namespace varnel::isostore
