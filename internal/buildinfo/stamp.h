// The values the build writes into the program (see stamp.cmake); empty texts when it had none.
// Internal to the package: read them through buildinfo.h.
#pragma once

namespace varnel::buildinfo::stamp {

// The four stamped values.
extern const char* const kBuildID;  // "git describe --tags --always --dirty", or the build's override
extern const char* const kVersion;
extern const char* const kCommit;  // full commit id
extern const char* const kBuildTime;  // RFC 3339, UTC

// What the build recorded about itself.
extern const char* const kToolchain;  // "g++ 12.2.0"
extern const char* const kModuleVersion;
extern const char* const kRevision;
extern const char* const kBuildType;
extern const bool kTrimPath;

}  // namespace varnel::buildinfo::stamp
