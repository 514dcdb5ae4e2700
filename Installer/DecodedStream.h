#pragma once

#include <string>
#include <sys/types.h>

namespace Foyer {

// An archive's bytes as they come out of its decompression, handed to the archive reader through
// its read callback: `read` gives the next ones, valid until the next call: their count, 0 at the
// end, -1 on failure with `failure()` saying why in the archive library's own words.
class DecodedStream {
public:
    virtual ~DecodedStream() = default;
    virtual ssize_t read(const void** bytes) = 0;
    virtual const std::string& failure() const = 0;
};

}
