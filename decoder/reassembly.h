// Firmware reassembly: the record file back into the image (.bin), with the header report,
// the block sums (FSK) or CRCs (QAM) and the FSK CRC table check.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"

namespace tavik {

struct ReassemblyResult {
  bool check_failed = false;     // a bad sum, bad CRC, bad fill or short block was reported
  bool unknown_marker = false;   // a record of no known kind ended the run
  bool record_too_long = false;  // a record over the longest frame ended the reading
  bool header_found = false;
  bool write_failed = false;        // a write to the image stream failed
  std::uint32_t header_size = 0;    // the size field of the first header record
  bool block_after_header = false;  // an image or fill record came after that header
  bool crc_table_found = false;     // FSK: a record was taken as the CRC table
  int crc_table_entries = 0;        // the entries of the last one
  std::uint32_t image_bytes = 0;    // bytes written to the image
};

// Reads the records from the start of records and writes the image to image (both open for
// reading and writing). Buffers carry over from earlier calls, as the record layout relies on.
// With log (filled by the split of the same records), each record's kind and whether a check
// of it failed are noted there.
[[nodiscard]] ReassemblyResult firmware_to_binary(std::FILE* records, std::FILE* image,
                                                  int modulation, DecoderBuffers& buffers,
                                                  FrameLog* log = nullptr);

// After the reassembly: reports what the image lacks (no CRC table or too short a one, a
// QAM signal that stops early, fewer bytes than the header announces, no header at all)
// and returns true when anything was reported. Nothing is reported after an unknown marker.
bool report_incomplete_image(const ReassemblyResult& rebuilt, const SplitResult& split,
                             int modulation);

}  // namespace tavik
