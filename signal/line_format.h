// The numbers of the line: frame bytes, the system-file header, block and kilobyte sizes, the
// FSK idle runs, the QAM gaps and cycles, complete frame lengths and the decoder's record
// file. Encoder, decoder, tests and benchmarks take them from here; each is built from its
// parts so that a reader checks the parts.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavik {

// The two kinds of line signal. The value is the WAV channel count: FSK is mono, QAM stereo.
enum class LineKind : int { kFsk = 1, kQam = 2 };

constexpr std::uint32_t channel_count_of(LineKind kind) { return static_cast<std::uint32_t>(kind); }
static_assert(channel_count_of(LineKind::kFsk) == 1 && channel_count_of(LineKind::kQam) == 2);
// The same as WAV header values.
inline constexpr std::uint32_t kFskChannels = channel_count_of(LineKind::kFsk);
inline constexpr std::uint32_t kQamChannels = channel_count_of(LineKind::kQam);

// ---- Frame bytes ----

inline constexpr std::uint8_t kFskFrameStart = 0x7F;  // FSK only, ahead of the marker
inline constexpr std::uint8_t kDataMarker = 0xA9;     // first byte of a data frame
inline constexpr std::uint8_t kFillMarker = 0x4E;     // first byte of a fill frame ('N')
inline constexpr std::uint8_t kTrailerByte = 0x55;    // FSK block frames, before the sum
inline constexpr int kTrailerBytes = 3;               // three kTrailerByte
inline constexpr std::uint8_t kFskIdle = 0xFF;        // the FSK line between frames

inline constexpr int kFskFrameStartBytes = 1;
inline constexpr int kMarkerBytes = 1;
inline constexpr int kFskSumBytes = 1;  // 8-bit sum of the payload
inline constexpr int kQamEccBytes = 3;  // low 24 bits of the ECC of a 256-byte block
inline constexpr int kQamCrcBytes = 2;  // CRC-16 of the block, little-endian

// ---- QAM cycle values ----

// A demodulated cycle: left symbol in bits 4 to 6, right symbol in bits 0 to 2.
constexpr std::uint8_t qam_value(int left_symbol, int right_symbol) {
  return static_cast<std::uint8_t>(left_symbol << 4 | right_symbol);
}
inline constexpr int kQamSymbolBits = 3;
inline constexpr int kQamSymbols = 1 << kQamSymbolBits;
inline constexpr int kQamSymbolMask = kQamSymbols - 1;
inline constexpr int kQamBitsPerCycle = 2 * kQamSymbolBits;  // the data bits one cycle carries
// Symbols of the cycles that are not data: the gap and the start mark the same on both
// channels, the channel info one per channel.
inline constexpr int kQamGapSymbol = 1;
inline constexpr int kQamStartMarkSymbol = 5;
inline constexpr int kQamChannelInfoLeftSymbol = 0;
inline constexpr int kQamChannelInfoRightSymbol = 1;
inline constexpr std::uint8_t kQamGap = qam_value(kQamGapSymbol, kQamGapSymbol);
inline constexpr std::uint8_t kQamStartMark = qam_value(kQamStartMarkSymbol, kQamStartMarkSymbol);
inline constexpr std::uint8_t kQamChannelInfo =
    qam_value(kQamChannelInfoLeftSymbol, kQamChannelInfoRightSymbol);
static_assert(kQamGap == 0x11 && kQamStartMark == 0x55 && kQamChannelInfo == 0x01);

// ---- System-file header, the payload of the first frame of either signal ----

inline constexpr std::string_view kMagic = "ZIRN SYSTEM FILE";  // no terminator on the line
inline constexpr int kHeaderMagicAt = 0;
inline constexpr int kHeaderDeviceIdAt = kHeaderMagicAt + static_cast<int>(kMagic.size());
inline constexpr int kHeaderBlockAt = kHeaderDeviceIdAt + 4;  // low 8 bits of the block
inline constexpr int kHeaderFixedAt = kHeaderBlockAt + 1;     // always kHeaderFixedByte
inline constexpr int kHeaderVersionMajorAt = kHeaderFixedAt + 1;
inline constexpr int kHeaderVersionMinorAt = kHeaderVersionMajorAt + 1;
inline constexpr int kHeaderSizeAt = kHeaderVersionMinorAt + 1;  // 32-bit image size or 0
inline constexpr int kHeaderReservedAt = kHeaderSizeAt + 4;      // 4 zero bytes
inline constexpr int kHeaderBytes = kHeaderReservedAt + 4;
inline constexpr std::uint8_t kHeaderFixedByte = 0xFF;
static_assert(kMagic.size() == 16 && kHeaderDeviceIdAt == 16 && kHeaderBlockAt == 20 &&
              kHeaderVersionMajorAt == 22 && kHeaderVersionMinorAt == 23 && kHeaderSizeAt == 24 &&
              kHeaderBytes == 32);

// ---- Blocks and the FSK CRC table ----

inline constexpr int kBlockBytes = 256;     // image bytes per block frame
inline constexpr int kCrcUnitBytes = 1024;  // image bytes per CRC table entry
inline constexpr int kCrcEntryBytes = 2;    // CRC-16, little-endian
inline constexpr int kFskCrcTableEntries = 260;
// Largest image the FSK CRC table covers.
inline constexpr std::uint32_t kFskMaxImageBytes = kFskCrcTableEntries * kCrcUnitBytes;
static_assert(kFskMaxImageBytes == 266240);

// Entries of the FSK CRC table of an image: one per started kilobyte.
constexpr std::uint32_t fsk_crc_table_entries(std::uint32_t image_bytes) {
  return image_bytes / kCrcUnitBytes + (image_bytes % kCrcUnitBytes != 0 ? 1 : 0);
}

// ---- Complete frames as the frame buffer holds them (the FSK start byte not included) ----

inline constexpr int kFillFrameBytes = kMarkerBytes + 1 + 1;  // marker, value, complement
inline constexpr int kFillValueAt = kMarkerBytes;
inline constexpr int kFillComplementAt = kFillValueAt + 1;
// Payload bytes around the data of a block frame: marker, trailer, sum (FSK); marker, ECC,
// CRC (QAM).
inline constexpr int kFskBlockOverheadBytes = kMarkerBytes + kTrailerBytes + kFskSumBytes;
inline constexpr int kQamBlockOverheadBytes = kMarkerBytes + kQamEccBytes + kQamCrcBytes;
inline constexpr int kFskDataFrameBytes = kBlockBytes + kFskBlockOverheadBytes;
inline constexpr int kFskLongDataFrameBytes = 2 * kBlockBytes + kFskBlockOverheadBytes;
inline constexpr int kQamDataFrameBytes = kBlockBytes + kQamBlockOverheadBytes;
inline constexpr int kFskHeaderFrameBytes = kMarkerBytes + kHeaderBytes + kFskSumBytes;
inline constexpr int kQamHeaderFrameBytes = kMarkerBytes + kHeaderBytes + kQamCrcBytes;
static_assert(kFillFrameBytes == 3 && kFskBlockOverheadBytes == 5 && kQamBlockOverheadBytes == 6 &&
              kFskDataFrameBytes == 261 && kFskLongDataFrameBytes == 517 &&
              kQamDataFrameBytes == 262 && kFskHeaderFrameBytes == 34 &&
              kQamHeaderFrameBytes == 35);

// ---- The FSK line, in bytes ----

inline constexpr int kFskLeadInIdleBytes = 1250;  // before the header frame
inline constexpr int kFskHeaderIdleBytes = 500;   // after the header frame
inline constexpr int kFskBlockIdleBytes = 43;     // after every block frame
inline constexpr int kFskLeadOutIdleBytes = 500;  // after the CRC table frame
// Frames as sent, start byte included.
inline constexpr int kFskHeaderLineBytes = kFskFrameStartBytes + kFskHeaderFrameBytes;
inline constexpr int kFskDataLineBytes = kFskFrameStartBytes + kFskDataFrameBytes;
inline constexpr int kFskFillLineBytes = kFskFrameStartBytes + kFillFrameBytes;
// A block frame of fewer than 256 bytes, or the CRC table frame, adds this to its payload.
inline constexpr int kFskTrailerFrameOverheadBytes = kFskFrameStartBytes + kFskBlockOverheadBytes;
inline constexpr int kFskPlainFrameOverheadBytes =
    kFskFrameStartBytes + kMarkerBytes + kFskSumBytes;
static_assert(kFskHeaderLineBytes == 35 && kFskDataLineBytes == 262 && kFskFillLineBytes == 4 &&
              kFskTrailerFrameOverheadBytes == 6 && kFskPlainFrameOverheadBytes == 3);

// A sync off the byte grid this soon after the last one is payload that merely looks like a
// sync (erased flash followed by certain bytes), not a new frame: a whole data frame.
inline constexpr int kSyncGuardBytes = kFskDataFrameBytes;
static_assert(kSyncGuardBytes == 261);

// ---- The QAM line, in cycles ----

inline constexpr int kQamCycleFrames = 8;  // a cycle carries one symbol on each channel

// Data cycles of a block of bit_count bits: 6 bits each, and the last one carries the 0 to 5
// bits left over.
constexpr int qam_data_cycles(int bit_count) { return bit_count / kQamBitsPerCycle + 1; }

inline constexpr int kQamOpeningGapCycles = 10000;
inline constexpr int kQamHeaderGapCycles = 8000;  // after the header block
inline constexpr int kQamBlockGapCycles = 35;     // between two image blocks
inline constexpr int kQamClosingGapCycles = 4035;
inline constexpr int kQamBlockHeadCycles = 2;  // start mark, channel info
inline constexpr int kQamHeaderDataCycles = qam_data_cycles(8 * kQamHeaderFrameBytes);
inline constexpr int kQamDataBlockDataCycles = qam_data_cycles(8 * kQamDataFrameBytes);
// The fill frame's 24 bits go out in exactly 4 cycles: its last cycle carries real bits.
inline constexpr int kQamFillBlockDataCycles = 8 * kFillFrameBytes / kQamBitsPerCycle;
inline constexpr int kQamHeaderBlockCycles = kQamBlockHeadCycles + kQamHeaderDataCycles;
inline constexpr int kQamDataBlockCycles = kQamBlockHeadCycles + kQamDataBlockDataCycles;
inline constexpr int kQamFillBlockCycles = kQamBlockHeadCycles + kQamFillBlockDataCycles;
static_assert(kQamHeaderDataCycles == 47 && kQamDataBlockDataCycles == 350 &&
              kQamFillBlockDataCycles == 4 && kQamHeaderBlockCycles == 49 &&
              kQamDataBlockCycles == 352 && kQamFillBlockCycles == 6);

// Gap values that follow a clean signal's last block: the closing gap as demodulated.
inline constexpr int kQamFinalGapCycles = kQamClosingGapCycles;
// The shortest gap run that closes a signal's last frame: longer than any gap between blocks.
inline constexpr int kQamEndGapMin = kQamBlockGapCycles + 1;
static_assert(kQamFinalGapCycles == 4035 && kQamEndGapMin == 36);

// ---- Decoder: frame splitter and record file ----

inline constexpr int kIdleRunMin = 20;  // shortest run of idle values collapsed into a run line
inline constexpr int kMaxRecordBytes = 1024;  // a longer record ends the reassembly
// The frame buffer holds 1030 bytes, not 1024: 6 bytes of room past the longest record.
inline constexpr int kFrameBufferBytes = kMaxRecordBytes + 6;
// Record header: sequence, final flag, length, each signed 16-bit little-endian.
inline constexpr int kRecordSequenceAt = 0;
inline constexpr int kRecordFinalAt = kRecordSequenceAt + 2;
inline constexpr int kRecordLengthAt = kRecordFinalAt + 2;
inline constexpr int kFrameRecordHeaderBytes = kRecordLengthAt + 2;
static_assert(kFrameBufferBytes == 1030 && kFrameRecordHeaderBytes == 6);

}  // namespace tavik
