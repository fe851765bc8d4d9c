// Firmware reassembly: the record file back into the image (.bin), with the header report,
// the block sums (FSK) or CRCs (QAM) and the FSK CRC table check.
#pragma once

#include <cstdio>

#include "decoder/decoder_buffers.h"

namespace tavik {

struct ReassemblyResult {
  bool check_failed = false;    // a bad sum, bad CRC or short block was reported
  bool unknown_marker = false;  // a record of no known kind ended the run
  bool header_found = false;
  bool write_failed = false;    // a write to the image stream failed
};

// Reads the records from the start of records and writes the image to image (both open for
// reading and writing). Buffers carry over from earlier calls, as the record layout relies on.
[[nodiscard]] ReassemblyResult firmware_to_binary(std::FILE* records, std::FILE* image,
                                                  int modulation, DecoderBuffers& buffers);

}  // namespace tavik
