#pragma once
// The links of an Ogg file: recordings written one after the other into one file (a chained
// Ogg, as radio recorders and `cat a.ogg b.ogg` make), each starting with its own
// beginning-of-stream pages. The decoder reads such a file as far as its first link, and its
// length from elsewhere, so whoever judges the file must know.

#include "analysis/InputFile.h"

#include <cstdint>

namespace monodar {

// The links of the Ogg pages of `file`, walked page header by page header from byte 0 (one read
// per page): a page that begins a stream after pages that did not starts a new link. The walk
// ends at the file's end or at the first bytes that are not a page header (a file cut short,
// junk appended); 0 when byte 0 is no page. Throws InOutError when a read fails.
uint64_t CountOggLinks(const InputFile& file);

}  // namespace monodar
