// AudioSpecificConfig and AVC configuration loading for the MP4/DASH
// writers, over their own MSB-first bit cursor.
#include "media/mp4_config.h"

#include <cstring>

namespace {

// Sampling frequencies indexed by the 4-bit sampling frequency index; indexes 13 and above have no
// entry.
constexpr uint32_t kFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
// Channel count per channel configuration. 0 means the layout comes from a program config element,
// and 7 maps to 8 channels.
constexpr uint8_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

uint8_t channels_of(int configuration) {
  return (configuration >= 0 && configuration < 8) ? kChannels[configuration] : 0;
}

uint64_t total_bits(const mpeg4_bits* b) { return uint64_t(b->size) * 8; }

int read_object_type(mpeg4_bits* b) {
  int type = int(mpeg4_bits_read_n(b, 5));
  // The escape value 31 adds a 6-bit extension: 31 followed by 3 gives type 35.
  if (type == 31) type = 32 + int(mpeg4_bits_read_n(b, 6));
  return type;
}

// 4-bit index; 15 announces an explicit 24-bit rate, which is skipped.
uint32_t read_frequency(mpeg4_bits* b, uint8_t* index) {
  uint8_t i = uint8_t(mpeg4_bits_read_n(b, 4));
  if (index) *index = i;
  if (i == 15) {
    mpeg4_bits_read_n(b, 24);
    return 0;
  }
  return mpeg4_aac_frequency(i);
}

void copy_bits(mpeg4_bits* from, mpeg4_bits* to, int n) {
  // On a short source the read returns 0 and sets the source's error, and that zero is still
  // written.
  mpeg4_bits_write_n(mpeg4_bits_read_n(from, n), to, n);
}

void align(mpeg4_bits* b) {
  // Rounds up to the next byte boundary, so 13 becomes 16. If that would pass the buffer end, the
  // error is set instead.
  uint32_t aligned = (b->bits + 7) / 8 * 8;
  if (aligned > total_bits(b)) b->error = -1;
  else b->bits = aligned;
}

void copy_program_config_element(mpeg4_bits* b, mpeg4_aac_config* aac) {
  // Re-encodes the program config element into aac->pce while reading it, and counts channels
  // along the way. aac was zeroed by mpeg4_aac_config_load, which mpeg4_bits_write_n needs for its
  // first byte.
  mpeg4_bits out{aac->pce, sizeof(aac->pce), 0, 0};
  copy_bits(b, &out, 4);  // element_instance_tag
  copy_bits(b, &out, 2);  // object_type
  copy_bits(b, &out, 4);  // sampling_frequency_index
  int front = int(mpeg4_bits_read_n(b, 4));
  int side = int(mpeg4_bits_read_n(b, 4));
  int back = int(mpeg4_bits_read_n(b, 4));
  int lfe = int(mpeg4_bits_read_n(b, 2));
  int assoc = int(mpeg4_bits_read_n(b, 3));
  int coupling = int(mpeg4_bits_read_n(b, 4));
  mpeg4_bits_write_n(uint64_t(front), &out, 4);
  mpeg4_bits_write_n(uint64_t(side), &out, 4);
  mpeg4_bits_write_n(uint64_t(back), &out, 4);
  mpeg4_bits_write_n(uint64_t(lfe), &out, 2);
  mpeg4_bits_write_n(uint64_t(assoc), &out, 3);
  mpeg4_bits_write_n(uint64_t(coupling), &out, 4);
  // Mono, stereo and matrix mixdown each have a presence bit, followed by their field only when
  // present.
  const int mixdown_widths[3] = {4, 4, 3};
  for (int width : mixdown_widths) {
    uint64_t present = mpeg4_bits_read_n(b, 1);
    mpeg4_bits_write_n(present, &out, 1);
    if (present) copy_bits(b, &out, width);
  }
  int channels = 0;
  for (int i = 0; i < front + side + back && !b->error; ++i) {
    uint64_t is_cpe = mpeg4_bits_read_n(b, 1);
    mpeg4_bits_write_n(is_cpe, &out, 1);
    copy_bits(b, &out, 4);
    // A channel pair element counts 2 and a single element counts 1, or 2 when parametric stereo
    // was already flagged.
    channels += (is_cpe || aac->ps == 1) ? 2 : 1;
  }
  for (int i = 0; i < lfe && !b->error; ++i) {
    copy_bits(b, &out, 4);
    channels += 1;
  }
  for (int i = 0; i < assoc && !b->error; ++i) copy_bits(b, &out, 4);
  for (int i = 0; i < coupling && !b->error; ++i) copy_bits(b, &out, 5);
  // Both cursors are aligned before the comment field, which is byte-aligned in the element.
  align(b);
  align(&out);
  int comment = int(mpeg4_bits_read_n(b, 8));
  mpeg4_bits_write_n(uint64_t(comment), &out, 8);
  for (int i = 0; i < comment && !b->error; ++i) copy_bits(b, &out, 8);
  aac->channels = uint8_t(channels);
  // npce is the encoded length in bytes, rounded up.
  aac->npce = int32_t((out.bits + 7) / 8);
}

int read_ga_specific_config(mpeg4_bits* b, mpeg4_aac_config* aac) {
  mpeg4_bits_read(b);                                     // frameLengthFlag
  // The 14-bit core coder delay follows only when its flag is set.
  if (mpeg4_bits_read(b)) mpeg4_bits_read_n(b, 14);       // dependsOnCoreCoder, coreCoderDelay
  int extension = mpeg4_bits_read(b);
  // Channel configuration 0 means the layout is carried in a program config element at this point.
  if (aac->channel_configuration == 0) copy_program_config_element(b, aac);
  int type = aac->profile;
  if (type == 6 || type == 20) mpeg4_bits_read_n(b, 3);   // layerNr
  if (extension) {
    if (type == 22) {
      mpeg4_bits_read_n(b, 5);   // numOfSubFrame
      mpeg4_bits_read_n(b, 11);  // layer_length
    }
    // These error-resilient types carry three extra flag bits.
    if (type == 17 || type == 19 || type == 20 || type == 23) mpeg4_bits_read_n(b, 3);
    mpeg4_bits_read(b);  // extensionFlag3
  }
  // The error is sticky on the cursor, so all the reads above can run and be checked once.
  return b->error;
}

void skip_celp_specific_config(mpeg4_bits* b) {
  // CELP fields are read only to move past them; nothing is stored.
  if (mpeg4_bits_read(b)) {  // isBaseLayer
    int excitation = mpeg4_bits_read(b);
    mpeg4_bits_read(b);  // SampleRateMode
    mpeg4_bits_read(b);  // FineRateControl
    if (excitation == 1) {
      mpeg4_bits_read_n(b, 3);
    } else {
      mpeg4_bits_read_n(b, 5);
      mpeg4_bits_read_n(b, 2);
      mpeg4_bits_read_n(b, 1);
    }
  } else {
    mpeg4_bits_read_n(b, 1);
    mpeg4_bits_read_n(b, 2);
  }
}

// This relies on bits never exceeding the buffer size, which the read functions keep.
bool remaining_at_least(const mpeg4_bits* b, uint32_t n) { return total_bits(b) - b->bits >= n; }

uint64_t peek(mpeg4_bits* b, int n) {
  // Restores the position, so the reads that follow see the same bits. Callers check
  // remaining_at_least first, so peek does not set the error.
  uint32_t at = b->bits;
  uint64_t v = mpeg4_bits_read_n(b, n);
  b->bits = at;
  return v;
}

int parse_audio_specific_config(mpeg4_bits* b, mpeg4_aac_config* aac) {
  int type = read_object_type(b);
  uint8_t index = 0;
  // The extension fields start equal to the core ones and change only if an extension is found.
  uint32_t frequency = read_frequency(b, &index);
  uint8_t configuration = uint8_t(mpeg4_bits_read_n(b, 4));
  aac->profile = uint8_t(type);
  aac->sampling_frequency_index = index;
  aac->channel_configuration = configuration;
  aac->channels = channels_of(configuration);
  aac->sampling_frequency = frequency;
  aac->extension_frequency = frequency;
  aac->extension_channel_configuration = configuration;

  // Types 5 and 29 signal SBR explicitly, and 29 also PS. The extension frequency and the
  // underlying object type follow, and profile becomes that underlying type.
  if (type == 5 || type == 29) {
    aac->extension_audio_object_type = 5;
    aac->sbr = 1;
    if (type == 29) aac->ps = 1;
    aac->extension_frequency = read_frequency(b, nullptr);
    type = read_object_type(b);
    aac->profile = uint8_t(type);
    if (type == 22) aac->extension_channel_configuration = uint8_t(mpeg4_bits_read_n(b, 4));
  } else {
    aac->extension_audio_object_type = 0;
  }

  switch (type) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17:
    case 19: case 20: case 21: case 22: case 23:
      read_ga_specific_config(b, aac);
      break;
    case 8:
      skip_celp_specific_config(b);
      break;
    case 30:
      mpeg4_bits_read(b);
      break;
    // Unhandled types stop here, before epConfig and extension signalling, returning whatever
    // error the reads so far left.
    default:
      return b->error;
  }

  // Error-resilient types carry a 2-bit epConfig; the value 3 adds one more bit.
  if (type == 17 || (type >= 19 && type <= 27) || type == 39) {
    if (mpeg4_bits_read_n(b, 2) == 3) mpeg4_bits_read(b);  // epConfig
  }

  // Backward-compatible signalling: when no explicit SBR was seen and at least 16 bits remain, an
  // 11-bit sync word announces an extension object type. A second sync word after the SBR
  // frequency, with 12 bits left, announces the PS flag.
  if (aac->extension_audio_object_type != 5 && !b->error && remaining_at_least(b, 16) &&
      peek(b, 11) == 0x2B7) {
    mpeg4_bits_read_n(b, 11);
    int extension = read_object_type(b);
    aac->extension_audio_object_type = uint8_t(extension);
    if (extension == 5) {
      aac->sbr = mpeg4_bits_read(b);
      if (aac->sbr) {
        aac->extension_frequency = read_frequency(b, nullptr);
        if (!b->error && remaining_at_least(b, 12) && peek(b, 11) == 0x548) {
          mpeg4_bits_read_n(b, 11);
          aac->ps = mpeg4_bits_read(b);
        }
      }
    } else if (extension == 22) {
      aac->sbr = mpeg4_bits_read(b);
      if (aac->sbr) aac->extension_frequency = read_frequency(b, nullptr);
      aac->extension_channel_configuration = uint8_t(mpeg4_bits_read_n(b, 4));
    }
  }
  return b->error;
}

uint32_t read_be(const uint8_t* p, int n) {
  uint32_t v = 0;
  // n is at most 4, so the result fits in 32 bits.
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Bytes of the data area behind `at` move down by `n`; so do the pointers.
void remove_from_data_area(mpeg4_avc_config* avc, uint8_t* at, uint16_t n) {
  // For example, with data_used 100, removing 10 bytes at offset 20 moves bytes 30..99 down to 20
  // and leaves data_used at 90. Every set pointer past offset 20 drops by 10.
  uint8_t* end = avc->data + avc->data_used;
  std::memmove(at, at + n, size_t(end - (at + n)));
  avc->data_used -= n;
  for (int i = 0; i < avc->sps_count; ++i)
    if (avc->sps[i].data > at) avc->sps[i].data -= n;
  for (int i = 0; i < avc->pps_count; ++i)
    if (avc->pps[i].data > at) avc->pps[i].data -= n;
}

bool append_to_data_area(mpeg4_avc_config* avc, mpeg4_param_set* entry, const uint8_t* nal, size_t n) {
  // Entries hold 16-bit lengths, so longer units are refused, as is anything past the fixed data
  // area.
  if (n > 0xFFFF || size_t(avc->data_used) + n > sizeof(avc->data)) return false;
  std::memcpy(avc->data + avc->data_used, nal, n);
  entry->data = avc->data + avc->data_used;
  entry->bytes = uint16_t(n);
  avc->data_used += int32_t(n);
  return true;
}

bool same_set(const mpeg4_param_set& e, const uint8_t* nal, size_t n) {
  return e.bytes == n && std::memcmp(e.data, nal, n) == 0;
}

// Replaces the bytes of a stored set: 0 unchanged, 1 replaced, -1 no room.
int replace_set(mpeg4_avc_config* avc, mpeg4_param_set* entry, const uint8_t* nal, size_t n) {
  if (same_set(*entry, nal, n)) return 0;
  // Room is checked as if the old bytes were already freed. The new bytes then go to the end of
  // the area, so stored sets do not keep their arrival order.
  if (size_t(avc->data_used) - entry->bytes + n > sizeof(avc->data) || n > 0xFFFF) return -1;
  remove_from_data_area(avc, entry->data, entry->bytes);
  return append_to_data_area(avc, entry, nal, n) ? 1 : -1;
}

uint32_t sps_id_of(const uint8_t* nal, size_t n) {
  // Bit 32 skips the NAL header byte and the profile, constraint and level bytes, landing on the
  // Exp-Golomb seq_parameter_set_id.
  size_t bit = 32;
  return mpeg4_read_ue(nal, n, &bit);
}

void pps_ids_of(const uint8_t* nal, size_t n, uint32_t* pps_id, uint32_t* sps_id) {
  // Skips the one-byte NAL header; the pps id and then the sps id follow as Exp-Golomb codes.
  size_t bit = 8;
  *pps_id = mpeg4_read_ue(nal, n, &bit);
  *sps_id = mpeg4_read_ue(nal, n, &bit);
}

void copy_profile(mpeg4_avc_config* avc, const mpeg4_param_set& sps) {
  // Bytes 1 to 3 of an SPS, after its NAL header, hold profile, compatibility and level.
  if (sps.bytes < 4) return;
  avc->profile = sps.data[1];
  avc->compatibility = sps.data[2];
  avc->level = sps.data[3];
}

int update_sps(mpeg4_avc_config* avc, const uint8_t* nal, size_t n) {
  // Returns 0 when an SPS with this id already holds the same bytes, 1 when it was added or
  // replaced, and -1 when rejected. A failed id read yields 0xFFFFFFFF, which the id > 31 test
  // refuses. Profile fields follow only a changed SPS.
  if (n < 5) return -1;
  uint32_t id = sps_id_of(nal, n);
  if (id > 31) return -1;
  int result = -1;
  mpeg4_param_set* updated = nullptr;
  for (int i = 0; i < avc->sps_count; ++i) {
    if (sps_id_of(avc->sps[i].data, avc->sps[i].bytes) == id) {
      result = replace_set(avc, &avc->sps[i], nal, n);
      updated = &avc->sps[i];
      break;
    }
  }
  if (!updated) {
    if (avc->sps_count >= 32) return -1;
    if (!append_to_data_area(avc, &avc->sps[avc->sps_count], nal, n)) return -1;
    updated = &avc->sps[avc->sps_count++];
    result = 1;
  }
  if (result == 1) copy_profile(avc, *updated);
  return result;
}

int update_pps(mpeg4_avc_config* avc, const uint8_t* nal, size_t n) {
  if (n < 2) return -1;
  uint32_t pps_id, sps_id;
  pps_ids_of(nal, n, &pps_id, &sps_id);
  if (pps_id > 255 || sps_id > 31) return -1;
  // A PPS matches a stored one only when both its own id and its SPS id are equal.
  for (int i = 0; i < avc->pps_count; ++i) {
    uint32_t stored_pps, stored_sps;
    pps_ids_of(avc->pps[i].data, avc->pps[i].bytes, &stored_pps, &stored_sps);
    if (stored_pps == pps_id && stored_sps == sps_id) return replace_set(avc, &avc->pps[i], nal, n);
  }
  // When the PPS table is full, the first entry is overwritten only if more than 16 SPS are
  // stored; otherwise the new PPS is refused.
  if (avc->pps_count >= 255) {
    if (avc->sps_count > 16) return replace_set(avc, &avc->pps[0], nal, n) < 0 ? -1 : 1;
    return -1;
  }
  if (!append_to_data_area(avc, &avc->pps[avc->pps_count], nal, n)) return -1;
  avc->pps_count++;
  return 1;
}

void update_parameter_set(mpeg4_avc_config* avc, const uint8_t* nal, size_t n) {
  // The low five bits of the NAL header give the type: 7 is SPS, 8 is PPS, anything else is
  // ignored. nal must hold at least one byte.
  switch (nal[0] & 0x1F) {
    case 7: update_sps(avc, nal, n); break;
    case 8: update_pps(avc, nal, n); break;
    default: break;
  }
  // With exactly one SPS, its profile fields are copied back even when this unit was not an SPS.
  if (avc->sps_count == 1) copy_profile(avc, avc->sps[0]);
}

// True when n-byte length prefixes consume the input exactly.
bool validates_as_prefixed(const uint8_t* data, size_t bytes, int n) {
  size_t p = 0;
  // The loop runs while more than n + 1 bytes remain, so a full prefix can always be read, and the
  // walk must end exactly at bytes. With 10 bytes and a 4-byte prefix of 6, p reaches 10 and the
  // input validates; one or two leftover bytes make it fail.
  while (bytes - p > size_t(n) + 1) {
    uint64_t length = read_be(data + p, n);
    p += size_t(n) + length;
    if (p > bytes) return false;
  }
  return p == bytes;
}

void walk_prefixed(const uint8_t* data, size_t bytes, int n, mpeg4_avc_config* avc) {
  size_t p = 0;
  // A unit whose length runs past the end stops the walk; zero-length units are skipped.
  while (bytes - p >= size_t(n)) {
    size_t length = read_be(data + p, n);
    p += size_t(n);
    if (length > bytes - p) break;
    if (length) update_parameter_set(avc, data + p, length);
    p += length;
  }
}

void walk_annexb(const uint8_t* data, size_t bytes, mpeg4_avc_config* avc) {
  // Start codes 00 00 01 with at least one byte after them.
  auto next_start = [&](size_t from) -> size_t {
    // The test i + 3 < bytes requires at least one byte after the start code.
    for (size_t i = from; i + 3 < bytes; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return bytes;
  };
  size_t start = next_start(0);
  while (start < bytes) {
    size_t unit = start + 3;
    size_t next = next_start(unit);
    // Trailing zeros are trimmed below, which drops the extra leading zero of a following 00 00 00
    // 01. next_start finds the 00 00 01 one byte later, so that zero falls at the end of the
    // previous unit.
    size_t stop = next;
    while (stop > unit && data[stop - 1] == 0) --stop;
    if (stop > unit) update_parameter_set(avc, data + unit, stop - unit);
    start = next;
  }
}

}  // namespace

int mpeg4_bits_read(mpeg4_bits* b) {
  if (uint64_t(b->bits) + 1 > total_bits(b)) {
    b->error = -1;
    return 0;
  }
  // Bits are read MSB first within each byte.
  int bit = (b->data[b->bits / 8] >> (7 - b->bits % 8)) & 1;
  b->bits++;
  return bit;
}

uint64_t mpeg4_bits_read_n(mpeg4_bits* b, int n) {
  // A read past the buffer, or a width outside 0..64, sets the sticky error and returns 0 without
  // moving the cursor.
  if (n < 0 || n > 64 || uint64_t(b->bits) + uint64_t(n) > total_bits(b)) {
    b->error = -1;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | ((b->data[b->bits / 8] >> (7 - b->bits % 8)) & 1);
    b->bits++;
  }
  return v;
}

int mpeg4_bits_write_n(uint64_t value, mpeg4_bits* b, int n) {
  if (n < 0 || n > 64 || uint64_t(b->bits) + uint64_t(n) > total_bits(b)) {
    b->error = -1;
    return -1;
  }
  bool first = true;
  // Writes in chunks no wider than what is left of the current byte. For example, at bit 5,
  // writing 6 bits 101101 ORs 101 into the low end of the current byte. The next 101 fills the top
  // of the next byte, which is overwritten whole.
  while (n > 0) {
    uint32_t offset = b->bits % 8;
    int take = int(8 - offset) < n ? int(8 - offset) : n;
    uint8_t bits = uint8_t((value >> (n - take)) & ((1u << take) - 1u));
    uint8_t placed = uint8_t(bits << (8 - offset - take));
    uint8_t& byte = b->data[b->bits / 8];
    // The first byte may already hold earlier fields; later bytes are new.
    byte = first ? uint8_t(byte | placed) : placed;
    first = false;
    b->bits += uint32_t(take);
    n -= take;
  }
  return 0;
}

uint32_t mpeg4_aac_frequency(int index) { return (index >= 0 && index < 13) ? kFrequencies[index] : 0; }

int mpeg4_aac_config_load(const uint8_t* data, size_t bytes, mpeg4_aac_config* aac) {
  if (!data || !aac || bytes < 2) return -1;
  std::memset(aac, 0, sizeof(*aac));
  // Fast path from the first two bytes: 5-bit object type, 4-bit frequency index and 4-bit channel
  // configuration, without the escape for types 31 and above. With more bytes, the full parse
  // below overwrites these fields.
  aac->profile = data[0] >> 3;
  aac->sampling_frequency_index = uint8_t(((data[0] & 7) << 1) | (data[1] >> 7));
  aac->channel_configuration = (data[1] >> 3) & 15;
  aac->channels = channels_of(aac->channel_configuration);
  aac->sampling_frequency = mpeg4_aac_frequency(aac->sampling_frequency_index);
  aac->extension_frequency = aac->sampling_frequency;
  if (bytes == 2) return 2;
  // Limited so that bit positions, held in 32 bits, cannot overflow.
  if (bytes > 0x1FFFFFFF) return -1;  // bit positions are 32-bit

  mpeg4_bits b{const_cast<uint8_t*>(data), uint32_t(bytes), 0, 0};
  parse_audio_specific_config(&b, aac);
  if (b.error) return -1;
  // Returns bytes consumed, rounded up: a parse ending at bit 37 returns 5.
  return int((b.bits + 7) / 8);
}

int mpeg4_avc_config_load(const uint8_t* data, size_t bytes, mpeg4_avc_config* avc) {
  if (!data || !avc || bytes < 7) return -1;
  // Record layout: byte 0 is the version and bytes 1 to 3 are profile, compatibility and level.
  // The low two bits of byte 4 are the NAL length size minus one, and the low five bits of byte 5
  // are the SPS count.
  avc->profile = data[1];
  avc->compatibility = data[2];
  avc->level = data[3];
  avc->nal_length_size = uint8_t((data[4] & 3) + 1);
  avc->sps_count = 0;
  avc->pps_count = 0;
  avc->data_used = 0;
  int declared_sps = data[5] & 0x1F;
  size_t p = 6;
  // Counts follow what is actually read, so the tables never hold entries
  // that point at nothing.
  for (int i = 0; i < declared_sps && bytes - p >= 3; ++i) {
    size_t length = read_be(data + p, 2);
    // An SPS must leave at least the PPS count byte after it, hence >=; a PPS below may end
    // exactly at the end of the input.
    if (p + 2 + length >= bytes) return -1;
    if (!append_to_data_area(avc, &avc->sps[avc->sps_count], data + p + 2, length)) return -1;
    avc->sps_count++;
    p += 2 + length;
  }
  if (p >= bytes) return -1;
  int declared_pps = data[p++];
  for (int i = 0; i < declared_pps && bytes - p >= 2; ++i) {
    size_t length = read_be(data + p, 2);
    if (p + 2 + length > bytes) return -1;
    if (!append_to_data_area(avc, &avc->pps[avc->pps_count], data + p + 2, length)) return -1;
    avc->pps_count++;
    p += 2 + length;
  }
  // Returns the bytes actually consumed, which may stop short of the declared counts.
  return int(p);
}

int mpeg4_avc_config_from_stream(const uint8_t* data, size_t bytes, mpeg4_avc_config* avc) {
  if (!data || !avc || bytes > 0x7FFFFFFF) return 0;
  int loaded = mpeg4_avc_config_load(data, bytes, avc);
  // A record is accepted only with both an SPS and a PPS; otherwise the input is re-read as a raw
  // stream.
  if (loaded > 0 && avc->sps_count > 0 && avc->pps_count > 0) return loaded;

  std::memset(avc, 0, sizeof(*avc));
  bool annexb = true;
  int prefix = 0;
  if (bytes >= 4) {
    uint32_t first = read_be(data, 3);
    // Framing guess: 00 00 00 followed by 00 or 01 is Annex B. 00 00 01 is Annex B unless the
    // whole input validates as 4-byte prefixes, since 00 00 01 2C could prefix a 300-byte unit.
    // Anything else tries 4-byte, then 3-byte prefixes, and falls back to Annex B. Inputs under 4
    // bytes are read as Annex B.
    if (first == 0 && (data[3] == 0 || data[3] == 1)) {
      annexb = true;
    } else if (first == 1) {
      if (validates_as_prefixed(data, bytes, 4)) prefix = 4;
    } else if (validates_as_prefixed(data, bytes, 4)) {
      prefix = 4;
    } else if (validates_as_prefixed(data, bytes, 3)) {
      prefix = 3;
    }
    annexb = prefix == 0;
  }
  if (annexb) walk_annexb(data, bytes, avc);
  else walk_prefixed(data, bytes, prefix, avc);
  // The length size is set to 4 whatever prefix width was found.
  avc->nal_length_size = 4;
  // Returns the whole input length on success and 0 otherwise.
  return (avc->sps_count > 0 && avc->pps_count > 0) ? int(bytes) : 0;
}

uint32_t mpeg4_read_ue(const uint8_t* data, size_t bytes, size_t* bit_offset) {
  const uint64_t total = uint64_t(bytes) * 8;
  auto bit_at = [&](uint64_t at) { return (data[at / 8] >> (7 - at % 8)) & 1; };
  // Exp-Golomb decoding: count the leading zeros (at most 31), then read that many bits; the value
  // is 2^zeros - 1 plus those bits. For example, 00111 gives zeros 2 and bits 3, so the value is
  // 6. Running out of data or finding too many zeros returns 0xFFFFFFFF.
  int zeros = 0;
  while (true) {
    if (*bit_offset >= total) return 0xFFFFFFFFu;
    if (bit_at((*bit_offset)++)) break;
    if (++zeros > 31) return 0xFFFFFFFFu;
  }
  if (*bit_offset + uint64_t(zeros) > total) return 0xFFFFFFFFu;
  uint64_t v = 0;
  for (int i = 0; i < zeros; ++i) v = (v << 1) | bit_at((*bit_offset)++);
  uint64_t value = ((uint64_t(1) << zeros) - 1) + v;
  return value >= 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value);
}
