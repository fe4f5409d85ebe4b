// SRTP channel: packets protected by the channel are checked byte for byte
// against an SRTP/SRTCP encoder built here from OpenSSL's AES and HMAC (itself
// checked against the RFC 3711 appendix vectors), and round trips between a
// server channel and a client channel keyed with the mirrored halves of one
// DTLS export, with tampering, replay and buffer-limit refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtc/srtp_channel.h"

namespace {

using bytes = std::vector<uint8_t>;
using erizo::SrtpChannel;

// Reads pairs of hex digits into bytes; a trailing odd digit is ignored, and each pair must be
// valid hex or stoul throws.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Wraps bytes in a std::string, the form SrtpChannel::install takes its keying material in.
std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

// --- Independent AES-CM / HMAC-SHA1 SRTP encoder -----------------------------

// AES-128 in counter mode from a full 16-byte initial counter block.
bytes aes_ctr(const bytes& key, const bytes& iv, size_t length) {
  // Encrypting zeros in CTR mode yields the raw keystream. The output has 16 spare bytes for the
  // cipher to write into and is then trimmed to the requested length.
  bytes zeros(length, 0), out(length + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int produced = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &produced, zeros.data(),
                                 static_cast<int>(length)));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(length);
  return out;
}

// Session key derivation with key derivation rate 0 (index DIV kdr = 0).
bytes derive(const bytes& master_key, const bytes& master_salt, uint8_t label, size_t length) {
  // The 14-byte master salt fills the first 14 bytes of the 16-byte counter block and the label is
  // XORed into byte 7. The last two bytes stay zero as the block counter, so 20 or more bytes of
  // output take more than one block.
  bytes iv(16, 0);
  std::memcpy(iv.data(), master_salt.data(), 14);
  iv[7] ^= label;
  return aes_ctr(master_key, iv, length);
}

struct session_keys {
  bytes enc, auth, salt;
};

// Material is laid out as a 16-byte master key followed by a 14-byte salt, 30 bytes in all. RTP
// uses labels 0, 1 and 2 for the encryption, auth and salt keys and RTCP uses 3, 4 and 5, with
// lengths 16, 20 and 14.
session_keys derive_keys(const bytes& material, bool rtcp) {
  bytes key(material.begin(), material.begin() + 16);
  bytes salt(material.begin() + 16, material.begin() + 30);
  uint8_t base = rtcp ? 3 : 0;
  return {derive(key, salt, base, 16), derive(key, salt, base + 1, 20),
          derive(key, salt, base + 2, 14)};
}

bytes keystream(const session_keys& k, uint32_t ssrc, uint64_t index, size_t length) {
  bytes iv(16, 0);
  std::memcpy(iv.data(), k.salt.data(), 14);
  // The SSRC is XORed big-endian into bytes 4 to 7 of the salted block and the 48-bit packet index
  // into bytes 8 to 13; for RTP with rollover counter 0 the index is simply the sequence number.
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return aes_ctr(k.enc, iv, length);
}

bytes hmac_sha1(const bytes& key, const bytes& data) {
  unsigned char out[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return bytes(out, out + len);
}

uint32_t read_u32(const uint8_t* p) {
  // Big-endian 32-bit read; the first byte is cast before shifting so that bit 31 is not shifted
  // into a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// SRTP of a plain RTP packet with a 12-byte header, ROC 0.
bytes reference_srtp(const bytes& material, const bytes& plain, size_t tag_length) {
  // Example: with a 172-byte packet (12-byte header, 160 payload) the payload is XORed with 160
  // keystream bytes. The HMAC is taken over the result plus four zero bytes for the rollover
  // counter, and its first tag_length bytes are appended, 10 for _80 and 4 for _32.
  session_keys k = derive_keys(material, false);
  uint64_t seq = static_cast<uint64_t>(plain[2]) << 8 | plain[3];
  bytes out = plain;
  bytes ks = keystream(k, read_u32(&plain[8]), seq, plain.size() - 12);
  for (size_t i = 12; i < out.size(); ++i) out[i] ^= ks[i - 12];
  bytes auth_input = out;
  auth_input.insert(auth_input.end(), {0, 0, 0, 0});  // rollover counter
  bytes tag = hmac_sha1(k.auth, auth_input);
  out.insert(out.end(), tag.begin(), tag.begin() + static_cast<long>(tag_length));
  return out;
}

// SRTCP with encryption on and the given 31-bit index.
bytes reference_srtcp(const bytes& material, const bytes& plain, uint32_t index) {
  session_keys k = derive_keys(material, true);
  bytes out = plain;
  // RTCP keeps its 8-byte header in clear and uses the sender SSRC at offset 4 for the keystream
  // block.
  bytes ks = keystream(k, read_u32(&plain[4]), index, plain.size() - 8);
  for (size_t i = 8; i < out.size(); ++i) out[i] ^= ks[i - 8];
  // The top bit is the encryption flag and the low 31 bits the SRTCP index. This word is
  // authenticated along with the packet, so the output grows by 4 plus a 10-byte tag, 14 bytes in
  // all.
  uint32_t word = 0x80000000u | index;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (24 - 8 * i)));
  bytes tag = hmac_sha1(k.auth, out);
  out.insert(out.end(), tag.begin(), tag.begin() + 10);
  return out;
}

// --- Test packets -------------------------------------------------------------

bytes rtp_packet(uint16_t seq, uint32_t ssrc, size_t payload_length) {
  // A 12-byte header with no CSRCs or extension, the given sequence number and SSRC, then a
  // payload of i*7+3 truncated to a byte.
  bytes p = {0x80, 0x60, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
             0x00, 0x01, 0xE2, 0x40,
             static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
             static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (size_t i = 0; i < payload_length; ++i) p.push_back(static_cast<uint8_t>(i * 7 + 3));
  return p;
}

// Receiver report with one report block (32 bytes).
bytes rtcp_packet(uint32_t ssrc) {
  // The length field 7 counts 32-bit words minus one, so (7+1)*4 = 32 bytes: an 8-byte header plus
  // 24 filler bytes.
  bytes p = {0x81, 201, 0x00, 0x07, static_cast<uint8_t>(ssrc >> 24),
             static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < 24; ++i) p.push_back(static_cast<uint8_t>(0xA0 + i));
  return p;
}

// Mirrored halves of one export: the client's write material and the server's.
const bytes client_material = from_hex(
    "E1F97A0D3E018BE0D64FA32C06DE4139"
    "0EC675AD498AFEEBB6960B3AABE6");
// The server's own write material: the server channel protects with this and unprotects with
// client_material.
const bytes server_material = from_hex(
    "0123456789ABCDEFFEDCBA9876543210"
    "00112233445566778899AABBCCDD");

struct profile_case {
  const char* name;
  size_t material_length;
  int rtp_growth;
  int rtcp_growth;
};

// Material length and packet growth per profile. The CM profiles add a 10- or 4-byte tag to RTP
// and a 4-byte index plus 10-byte tag to RTCP. The GCM profiles add a 16-byte tag to both, plus
// the index word for RTCP.
const profile_case profiles[] = {
    {"SRTP_AES128_CM_SHA1_80", 30, 10, 14},
    {"SRTP_AES128_CM_SHA1_32", 30, 4, 14},
    {"SRTP_AEAD_AES_128_GCM", 28, 16, 20},
    {"SRTP_AEAD_AES_256_GCM", 44, 16, 20},
};

bytes material_of(size_t length, uint8_t seed) {
  bytes m(length);
  // Fills the material with seed + i*13 modulo 256, so the two directions (seeds 1 and 101) differ
  // at every position.
  for (size_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(seed + i * 13);
  return m;
}

class SrtpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SrtpChannel::init_library()); }
  void TearDown() override { SrtpChannel::shutdown_library(); }

  // Server protects with its own material and unprotects the client's; the
  // client channel is keyed the other way round.
  static bool key_pair(SrtpChannel& server, SrtpChannel& client, const std::string& profile,
                       const bytes& client_m, const bytes& server_m) {
    // install takes the local (outbound) material first and the remote (inbound) material second;
    // the pair succeeds only if both channels install.
    bool s = server.install(profile, as_text(server_m), as_text(client_m));
    bool c = client.install(profile, as_text(client_m), as_text(server_m));
    return s && c;
  }

  int protect(SrtpChannel& ch, bytes& packet, bool rtcp) {
    int length = static_cast<int>(packet.size());
    // Growing to srtp_buffer_size leaves room for the tag; on success the vector is trimmed to the
    // protected length, and on failure it is left at buffer size.
    packet.resize(erizo::srtp_buffer_size);
    int rc = rtcp ? ch.protect_rtcp(packet.data(), &length) : ch.protect_rtp(packet.data(), &length);
    packet.resize(rc == 0 ? static_cast<size_t>(length) : packet.size());
    return rc;
  }

  int unprotect(SrtpChannel& ch, bytes& packet, bool rtcp) {
    int length = static_cast<int>(packet.size());
    int rc = rtcp ? ch.unprotect_rtcp(packet.data(), &length)
                  : ch.unprotect_rtp(packet.data(), &length);
    // Unprotect shrinks the packet in place; the vector is trimmed only when it succeeds.
    if (rc == 0) packet.resize(static_cast<size_t>(length));
    return rc;
  }
};

// The reference encoder's building blocks against RFC 3711 B.2 and B.3.
TEST(SrtpReference, AesCmKeystreamAndKeyDerivationMatchRfc3711) {
  // Checks the CTR helper against a fixed key and counter block with a known 48-byte keystream;
  // the three expected blocks show the counter stepping in the last two bytes.
  bytes ks = aes_ctr(from_hex("2B7E151628AED2A6ABF7158809CF4F3C"),
                     from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 48);
  EXPECT_EQ(from_hex("E03EAD0935C95E80E166B16DD92B4EB4"
                     "D23513162B02D0F72A43A2FE4A5F97AB"
                     "41E95B3BB0A2E8DD477901E4FCA894C0"),
            ks);

  // Key derivation of the RTP keys from client_material is checked against fixed expected keys,
  // which anchors every reference packet built later.
  session_keys k = derive_keys(client_material, false);
  EXPECT_EQ(from_hex("C61E7A93744F39EE10734AFE3FF7A087"), k.enc);
  EXPECT_EQ(from_hex("30CBBC08863D8C85D49DB34A9AE1"), k.salt);
  EXPECT_EQ(from_hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"), k.auth);
}

TEST_F(SrtpChannelTest, ProtectMatchesIndependentEncoder) {
  for (const char* profile : {"SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_32"}) {
    SCOPED_TRACE(profile);
    SrtpChannel client, server;
    ASSERT_TRUE(key_pair(server, client, profile, client_material, server_material));
    // Tag length follows the profile suffix: 10 bytes for _80 and 4 for _32.
    size_t tag = std::string(profile).ends_with("80") ? 10 : 4;

    for (uint16_t seq : {uint16_t{1}, uint16_t{2}, uint16_t{0x1234}}) {
      bytes plain = rtp_packet(seq, 0xCAFEBABE, 160);
      bytes sent = plain;
      ASSERT_EQ(0, protect(server, sent, false));
      // The server's outbound packet must equal, byte for byte, what the reference encoder builds
      // from the server's material.
      EXPECT_EQ(reference_srtp(server_material, plain, tag), sent);

      // The peer direction: what the browser would send, built here.
      bytes incoming = reference_srtp(client_material, plain, tag);
      ASSERT_EQ(0, unprotect(server, incoming, false));
      EXPECT_EQ(plain, incoming);
    }

    bytes rtcp = rtcp_packet(0x11223344);
    bytes sent = rtcp;
    ASSERT_EQ(0, protect(server, sent, true));
    ASSERT_EQ(rtcp.size() + 14, sent.size());
    // The server chooses its own SRTCP index, so it is read from the trailing word and the
    // reference packet is rebuilt with the same index.
    uint32_t word = read_u32(&sent[rtcp.size()]);
    ASSERT_TRUE(word & 0x80000000u) << "encryption flag";
    EXPECT_EQ(reference_srtcp(server_material, rtcp, word & 0x7FFFFFFFu), sent);

    // Index 5 is arbitrary; the server accepts any index it has not seen before on this stream.
    bytes incoming = reference_srtcp(client_material, rtcp, 5);
    ASSERT_EQ(0, unprotect(server, incoming, true));
    EXPECT_EQ(rtcp, incoming);
  }
}

TEST_F(SrtpChannelTest, RoundTripsEveryProfileBetweenMirroredChannels) {
  for (const profile_case& pc : profiles) {
    SCOPED_TRACE(pc.name);
    EXPECT_EQ(pc.material_length, SrtpChannel::material_length(pc.name));
    SrtpChannel client, server;
    bytes cm = material_of(pc.material_length, 1), sm = material_of(pc.material_length, 101);
    // When installation fails, only the GCM profiles may fail, and the channel must then report
    // inactive and refuse to protect.
    if (!key_pair(server, client, pc.name, cm, sm)) {
      // A libsrtp built without an AEAD backend cannot key the GCM profiles;
      // the channel must then stay unusable rather than half keyed.
      EXPECT_TRUE(std::string(pc.name).find("GCM") != std::string::npos);
      EXPECT_FALSE(server.active());
      bytes p = rtp_packet(1, 1, 20);
      EXPECT_EQ(-1, protect(server, p, false));
      continue;
    }
    ASSERT_TRUE(server.active());
    ASSERT_TRUE(client.active());

    for (uint16_t seq = 100; seq < 110; ++seq) {
      bytes plain = rtp_packet(seq, 0x01020304, 40 + seq);
      bytes wire = plain;
      ASSERT_EQ(0, protect(server, wire, false));
      EXPECT_EQ(plain.size() + pc.rtp_growth, wire.size());
      // The payload must differ after protection, which shows it was encrypted and not only given
      // a tag.
      EXPECT_NE(0, std::memcmp(plain.data() + 12, wire.data() + 12, plain.size() - 12));
      ASSERT_EQ(0, unprotect(client, wire, false));
      EXPECT_EQ(plain, wire);

      // And back from the client.
      wire = plain;
      ASSERT_EQ(0, protect(client, wire, false));
      ASSERT_EQ(0, unprotect(server, wire, false));
      EXPECT_EQ(plain, wire);
    }

    for (int i = 0; i < 3; ++i) {
      bytes plain = rtcp_packet(0x55667788);
      bytes wire = plain;
      ASSERT_EQ(0, protect(client, wire, true));
      EXPECT_EQ(plain.size() + pc.rtcp_growth, wire.size());
      ASSERT_EQ(0, unprotect(server, wire, true));
      EXPECT_EQ(plain, wire);
    }

    // Keys of one direction do not open the other.
    bytes wire = rtp_packet(500, 9, 30);
    ASSERT_EQ(0, protect(server, wire, false));
    // The server's inbound session is keyed with the client's material, so it cannot open the
    // server's own outbound packet.
    EXPECT_NE(0, unprotect(server, wire, false));
  }
}

TEST_F(SrtpChannelTest, TamperedAndReplayedPacketsAreRefused) {
  SrtpChannel client, server;
  ASSERT_TRUE(key_pair(server, client, "SRTP_AES128_CM_SHA1_80", client_material, server_material));

  bytes good = rtp_packet(7, 42, 100);
  ASSERT_EQ(0, protect(client, good, false));

  // Flipping one bit in the header, the first payload byte, the middle of the payload or the tag
  // each fails authentication.
  for (size_t at : {size_t{1}, size_t{12}, size_t{60}, good.size() - 1}) {
    bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_EQ(srtp_err_status_auth_fail, unprotect(server, bad, false)) << "byte " << at;
  }

  bytes first = good, again = good;
  // The tampered attempts above did not enter the replay window, so the genuine packet is still
  // accepted once; its second copy is refused.
  ASSERT_EQ(0, unprotect(server, first, false));
  EXPECT_EQ(srtp_err_status_replay_fail, unprotect(server, again, false));

  bytes rtcp = rtcp_packet(42);
  ASSERT_EQ(0, protect(client, rtcp, true));
  bytes tampered = rtcp;
  // Flips one encrypted payload bit of the RTCP packet; as with RTP, the genuine copy is accepted
  // once and its repeat is refused.
  tampered[10] ^= 0x80;
  EXPECT_EQ(srtp_err_status_auth_fail, unprotect(server, tampered, true));
  bytes r1 = rtcp, r2 = rtcp;
  ASSERT_EQ(0, unprotect(server, r1, true));
  EXPECT_EQ(srtp_err_status_replay_fail, unprotect(server, r2, true));
}

TEST_F(SrtpChannelTest, RepeatedTransmissionIsAllowed) {
  SrtpChannel client, server;
  ASSERT_TRUE(key_pair(server, client, "SRTP_AES128_CM_SHA1_80", client_material, server_material));
  // Protecting the same plain packet twice succeeds both times and gives identical output, so
  // resending a packet does not trip the sender side.
  bytes once = rtp_packet(9, 77, 50), twice = once;
  ASSERT_EQ(0, protect(server, once, false));
  ASSERT_EQ(0, protect(server, twice, false));
  EXPECT_EQ(once, twice);
}

TEST_F(SrtpChannelTest, WrongMaterialOrProfileLeavesChannelInactive) {
  struct row {
    const char* profile;
    // Rows cover short local material, short remote material, material too long for the profile,
    // an unknown profile name and an empty one.
    size_t local, remote;
  } rows[] = {
      {"SRTP_AES128_CM_SHA1_80", 28, 30},
      {"SRTP_AES128_CM_SHA1_80", 30, 28},
      {"SRTP_AES128_CM_SHA1_32", 44, 44},
      {"SRTP_NULL_SHA1_80", 30, 30},
      {"", 30, 30},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " " + std::to_string(r.local) + "/" +
                 std::to_string(r.remote));
    SrtpChannel ch;
    EXPECT_FALSE(ch.install(r.profile, as_text(material_of(r.local, 1)),
                            as_text(material_of(r.remote, 2))));
    EXPECT_FALSE(ch.active());
    // set_active also fails while no sessions are installed.
    EXPECT_FALSE(ch.set_active());
    bytes p = rtp_packet(1, 1, 20);
    int length = static_cast<int>(p.size());
    p.resize(erizo::srtp_buffer_size);
    // An inactive channel returns -1 from protect_rtp but srtp_channel_inactive from the other
    // three calls.
    EXPECT_EQ(-1, ch.protect_rtp(p.data(), &length));
    EXPECT_EQ(erizo::srtp_channel_inactive, ch.protect_rtcp(p.data(), &length));
    EXPECT_EQ(erizo::srtp_channel_inactive, ch.unprotect_rtp(p.data(), &length));
    EXPECT_EQ(erizo::srtp_channel_inactive, ch.unprotect_rtcp(p.data(), &length));
  }

  // A later, correct installation still works on a channel that failed once.
  SrtpChannel ch;
  EXPECT_FALSE(ch.install("SRTP_AES128_CM_SHA1_80", as_text(material_of(30, 1)),
                          as_text(material_of(10, 2))));
  EXPECT_TRUE(ch.install("SRTP_AES128_CM_SHA1_80", as_text(material_of(30, 1)),
                         as_text(material_of(30, 2))));
  // Once active, sessions are not replaced.
  EXPECT_FALSE(ch.create_session(SrtpChannel::outbound_slot, as_text(material_of(30, 3)), false));
  // On an already active channel install reports true even with empty material.
  EXPECT_TRUE(ch.install("SRTP_AES128_CM_SHA1_80", "", ""));
}

TEST_F(SrtpChannelTest, PacketsTooShortOrTooLongForTheBufferAreRefused) {
  SrtpChannel client, server;
  ASSERT_TRUE(key_pair(server, client, "SRTP_AES128_CM_SHA1_80", client_material, server_material));

  // Exact-size heap buffers: any write past `capacity` is an ASan report.
  const int capacity = 200;
  struct rtp_row {
    const char* what;
    int length;
    int expect;
  } rtp_rows[] = {
      {"fits with tag", capacity - 10, 0},
      {"one byte too long", capacity - 9, -1},
      {"fills buffer", capacity, -1},
      {"header only", 12, 0},
      {"short header", 11, -1},
      {"empty", 0, -1},
      {"negative", -5, -1},
  };
  // With capacity 200 and a 10-byte tag, 190 bytes is the longest packet that fits (190 + 10 =
  // 200); 191 fails. A failed call leaves length unchanged, and a header-only packet of 12 bytes
  // is accepted.
  for (const rtp_row& r : rtp_rows) {
    SCOPED_TRACE(r.what);
    bytes plain = rtp_packet(3, 5, r.length > 12 ? static_cast<size_t>(r.length - 12) : 0);
    auto buffer = std::make_unique<uint8_t[]>(capacity);
    std::memcpy(buffer.get(), plain.data(), std::min<size_t>(plain.size(), capacity));
    int length = r.length;
    EXPECT_EQ(r.expect, server.protect_rtp(buffer.get(), &length, capacity));
    if (r.expect == 0) {
      EXPECT_EQ(r.length + 10, length);
    } else {
      EXPECT_EQ(r.length, length);
    }
  }

  // RTCP needs room for the index word as well as the tag.
  for (int length : {capacity - 14, capacity - 13, 7}) {
    auto buffer = std::make_unique<uint8_t[]>(capacity);
    bytes plain = rtcp_packet(1);
    std::memcpy(buffer.get(), plain.data(), plain.size());
    int len = length;
    int expect = length == capacity - 14 ? 0 : srtp_err_status_bad_param;
    EXPECT_EQ(expect, server.protect_rtcp(buffer.get(), &len, capacity)) << length;
  }

  // Headers whose CSRC count or extension length run past the packet.
  bytes csrc = rtp_packet(4, 5, 4);
  // The low four bits of the first byte give the CSRC count: 15 CSRCs need 60 bytes after the
  // header, but only 4 payload bytes exist.
  csrc[0] = 0x8F;  // 15 CSRCs = 60 bytes, only 4 present
  bytes ext = rtp_packet(4, 5, 8);
  // Sets the extension bit; bytes 14 and 15 are the extension length in 32-bit words, so 0x0040
  // claims 64 words, 256 bytes, far beyond the 8-byte payload.
  ext[0] = 0x90;
  ext[14] = 0x00;
  ext[15] = 0x40;  // 64 words of extension
  bytes not_v2 = rtp_packet(4, 5, 20);
  // The top two bits give the RTP version, and 0x40 makes it 1 instead of 2. Each malformed header
  // is refused with -1 by protect and bad_param by unprotect.
  not_v2[0] = 0x40;
  for (bytes* p : {&csrc, &ext, &not_v2}) {
    bytes b = *p;
    int length = static_cast<int>(b.size());
    b.resize(erizo::srtp_buffer_size);
    EXPECT_EQ(-1, server.protect_rtp(b.data(), &length));
    bytes u = *p;
    EXPECT_EQ(srtp_err_status_bad_param, unprotect(server, u, false));
  }

  // Incoming datagrams shorter than a header plus tag.
  for (size_t n : {size_t{0}, size_t{3}, size_t{11}, size_t{12}, size_t{21}}) {
    bytes good = rtp_packet(10, 5, 20);
    ASSERT_EQ(0, protect(client, good, false));
    bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    // Keeps at least one byte allocated so that data() points to real storage even for the
    // zero-length case.
    cut.resize(std::max<size_t>(n, 1));
    int length = static_cast<int>(n);
    EXPECT_NE(0, server.unprotect_rtp(cut.data(), &length)) << n;
    int rl = static_cast<int>(n);
    EXPECT_NE(0, server.unprotect_rtcp(cut.data(), &rl)) << n;
  }
}

TEST(SrtpChannelLibrary, StartsAreCountedAndSessionsNeedTheLibrary) {
  // Relies on every earlier test having balanced its init_library calls, so no start is
  // outstanding here.
  ASSERT_FALSE(SrtpChannel::library_ready());
  {
    SrtpChannel ch;
    EXPECT_FALSE(ch.install("SRTP_AES128_CM_SHA1_80", as_text(material_of(30, 1)),
                            as_text(material_of(30, 2))));
  }
  // Starts are counted: after two inits and one shutdown the library is still ready, and sessions
  // can be installed.
  ASSERT_TRUE(SrtpChannel::init_library());
  ASSERT_TRUE(SrtpChannel::init_library());
  SrtpChannel::shutdown_library();
  EXPECT_TRUE(SrtpChannel::library_ready());
  {
    SrtpChannel ch;
    EXPECT_TRUE(ch.install("SRTP_AES128_CM_SHA1_80", as_text(material_of(30, 1)),
                           as_text(material_of(30, 2))));
  }
  // The second shutdown releases the last start; the extra shutdown after that leaves the library
  // stopped and does not fail.
  SrtpChannel::shutdown_library();
  EXPECT_FALSE(SrtpChannel::library_ready());
  SrtpChannel::shutdown_library();  // an extra release is harmless
  EXPECT_FALSE(SrtpChannel::library_ready());
}

}  // namespace
