/*
 * Turns a served release document into an UpdateInfo, or into a short failure text.
 * verify_release_document splits the body into signature, payload and clear members, finds the
 * signing key in the keyring, checks the signature over the decoded payload, and compares the
 * payload with the clear members. Only then does read_manifest apply the product, version,
 * installer and digest rules, and it reads the signed bytes. A document with neither signature nor
 * payload goes straight to read_manifest and is refused if it offers an update. The json_table
 * overloads describe how the records map to JSON members.
 */
#include "app_update/manifest.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <memory>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "app_update/semver.h"

namespace lumidra::app_update {
namespace {

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string version;
  std::string published_at;
  std::vector<std::string> release_notes;
  std::vector<Installer> files;
};

// The unnamed pointer serves only to pick the overload by type. The table is built on the first
// call and shared by later ones.
const json::Table<Manifest>& json_table(const Manifest*) {
  static const json::Table<Manifest> table("Manifest", {
      json::field<&Manifest::schema_version>("schemaVersion").required(),
      json::field<&Manifest::product>("product").required(),
      json::field<&Manifest::version>("version").required(),
      json::field<&Manifest::published_at>("publishedAt").required(),
      json::field<&Manifest::release_notes>("releaseNotes").required(),
      json::field<&Manifest::files>("files").required(),
  });
  return table;
}

bool sodium_ready() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static runs it
  // once, even with several threads, and keeps the outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Whether 32 bytes decode to a point of the curve (y reduced modulo p, an x
// with x^2 = (y^2 - 1) / (d y^2 + 1), and not "-0"). Order and canonical form
// are the verifier's business.
bool is_curve_point(const unsigned char* key) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  unsigned char le[32];
  std::copy(key, key + 32, le);
  // The key holds y in little-endian order, with the sign of x in the top bit of the last byte.
  // That bit must be cleared before y is read as a number.
  bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  Bn p = bn(), y = bn(), d = bn(), one = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), x = bn(), t = bn();
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  // p is now 2^255 - 19, the field's prime.
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(le, 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // Division modulo p is multiplication by the inverse, so t = 1/v and x2 = u * t.
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // For y = 1, u is 0 and so is x2. Zero has no negative, so a set sign bit has no matching x and
  // the key is refused.
  if (BN_is_zero(x2.get())) return !sign;
  if (BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) == nullptr) {
    // A value without a square root is an ordinary answer here, but OpenSSL queues an error for
    // it. Left in place, it could be taken for the failure of a later OpenSSL call on this thread.
    ERR_clear_error();
    return false;
  }
  // The root must square back to x2. The sign bit needs no test now: for a nonzero x, both x and p
  // - x are roots, one for each sign.
  BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
  return BN_cmp(t.get(), x2.get()) == 0;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

const json::Table<Key>& json_table(const Key*) {
  static const json::Table<Key> table("Key", {
      json::field<&Key::key_id>("keyId").required(),
      json::field<&Key::public_key>("publicKey").required(),
  });
  return table;
}

const json::Table<Keyring>& json_table(const Keyring*) {
  static const json::Table<Keyring> table("Keyring", {json::field<&Keyring::keys>("keys").required()});
  return table;
}

const json::Table<Installer>& json_table(const Installer*) {
  static const json::Table<Installer> table("Installer", {
      json::field<&Installer::role>("role").required(),
      json::field<&Installer::name>("name").required(),
      json::field<&Installer::url>("url").required(),
      json::field<&Installer::size_bytes>("sizeBytes").required(),
      json::field<&Installer::sha256>("sha256").required(),
  });
  return table;
}

const json::Table<UpdateInfo>& json_table(const UpdateInfo*) {
  static const json::Table<UpdateInfo> table("UpdateInfo", {
      json::field<&UpdateInfo::current_version>("currentVersion"),
      json::field<&UpdateInfo::latest_version>("latestVersion"),
      json::field<&UpdateInfo::update_available>("updateAvailable"),
      json::field<&UpdateInfo::release_notes>("releaseNotes"),
      json::field<&UpdateInfo::size_bytes>("sizeBytes"),
      json::field<&UpdateInfo::published_at>("publishedAt"),
      json::field<&UpdateInfo::installer>("installer").read_only(),
  });
  return table;
}

Result<Keyring> read_keyring(std::string_view text) { return json::read_bytes<Keyring>(text); }

std::string builtin_release_keyring() { return LUMIDRA_RELEASE_KEYRING; }

Result<std::string> decode_base64_strict(std::string_view text) {
  if (!sodium_ready() || text.size() % 4 != 0) return make_error("invalid base64");
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // characters, so the comparison with the end of the text is what refuses them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error("invalid base64");
  // The buffer was sized for text without filling. "TQ==" reserves 3 bytes but decodes to 1, so
  // the rest is cut off.
  out.resize(len);
  return out;
}

std::string clean_release_note(std::string_view note) {
  std::string kept;
  for (std::size_t i = 0; i < note.size();) {
    std::size_t len = 1;
    long cp = decode_utf8_at(note, i, len);
    // Covers U+0000 to U+001F, DEL and U+0080 to U+009F, so line breaks and tabs go too: "a\nb"
    // becomes "ab".
    bool control = cp >= 0 && (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f));
    if (!control) kept.append(note.substr(i, len));
    i += len;
  }
  // The cut comes after the removal, so dropped characters do not count towards the 1,000.
  return std::string(utf8_prefix_chars(kept, 1000));
}

std::string normalize_published_at(std::string_view text) {
  if (text.empty() || text.size() > 40 || text.back() != 'Z' || !is_rfc3339(text)) return {};
  return std::string(text);
}

Result<UpdateInfo> read_manifest(std::string_view bytes, std::string_view current_version) {
  auto m = json::read_bytes<Manifest>(bytes);
  if (!m.ok()) return make_error("invalid manifest");
  if (m->schema_version != 1 || m->product != "Lumidra") return make_error("invalid product/schema");
  auto latest = parse_semver(m->version);
  if (!latest) return make_error("invalid version");
  auto current = parse_semver(current_version);
  if (!current) return make_error("invalid current version");
  const Installer* installer = nullptr;
  for (const Installer& f : m->files) {
    // Files with other roles are passed over unchecked; exactly one entry must carry the installer
    // role.
    if (f.role != kInstallerRole) continue;
    if (installer != nullptr) return make_error("duplicate installer");
    installer = &f;
  }
  if (installer == nullptr) return make_error("missing installer");
  // Name and URL are derived from the version, not taken on their own word: "1.2.3" allows only
  // "Lumidra_1.2.3_x86_64-setup.run" under "/downloads/". The version has passed parse_semver, so
  // it can't bring a slash into the path.
  std::string name = std::string(kInstallerNamePrefix) + m->version + std::string(kInstallerNameSuffix);
  if (installer->name != name || installer->url != "/downloads/" + name) return make_error("invalid installer path");
  if (installer->size_bytes < 1 || installer->size_bytes > kMaxInstallerBytes)
    return make_error("invalid installer size");
  if (!is_hex64(installer->sha256)) return make_error("invalid digest");
  UpdateInfo info;
  info.current_version = std::string(current_version);
  info.latest_version = m->version;
  // An equal or older release is no error, it just leaves this false. Build metadata counts in the
  // order, so 1.2.0+5 is an update for 1.2.0.
  info.update_available = compare_semver(*latest, *current) > 0;
  for (const std::string& note : m->release_notes) info.release_notes.push_back(clean_release_note(note));
  info.size_bytes = installer->size_bytes;
  // A malformed date becomes an empty string and does not fail the manifest.
  info.published_at = normalize_published_at(m->published_at);
  info.installer = *installer;
  return info;
}

Result<UpdateInfo> verify_release_document(std::string_view body, std::string_view keyring_text,
                                           std::string_view current_version) {
  auto parsed = json::parse_bytes(body);
  if (!parsed.ok() || !parsed->is_object()) return make_error("invalid manifest");
  json::Value clear = std::move(parsed).value();
  std::optional<json::Value> signature, payload;
  // Both members are copied out before the erase calls, since find points into the object being
  // changed. What stays in clear is compared with the payload below.
  if (auto* s = clear.find("signature")) signature = *s;
  if (auto* p = clear.find("signedPayload")) payload = *p;
  clear.erase("signature");
  clear.erase("signedPayload");
  // An unsigned document can report only that nothing newer exists. If just one of the two members
  // is present, the checks below refuse it.
  if (!signature && !payload) {
    LUMIDRA_TRY(UpdateInfo info, read_manifest(body, current_version));
    if (info.update_available) return make_error("更新缺少发布者签名，已拒绝下载。");
    return info;
  }
  if (!signature) return make_error("missing release signature");
  const json::Value* algorithm = signature->find("algorithm");
  if (!signature->is_object() || algorithm == nullptr || algorithm->get_string() != "Ed25519")
    return make_error("invalid signature algorithm");
  auto key_id = (*signature)["keyId"].get_string();
  if (!key_id) return make_error("missing signature key");
  auto keyring = read_keyring(keyring_text);
  if (!keyring.ok()) return make_error("invalid embedded keyring");
  const Key* key = nullptr;
  // The first key with a matching id is used, so a later duplicate has no effect.
  for (const Key& k : keyring->keys)
    if (k.key_id == *key_id) {
      key = &k;
      break;
    }
  if (key == nullptr) return make_error("untrusted release signing key");
  auto public_key = decode_base64_strict(key->public_key);
  if (!public_key.ok() || public_key->size() != crypto_sign_PUBLICKEYBYTES) return make_error("invalid signing key");
  auto value = (*signature)["value"].get_string();
  if (!value) return make_error("missing signature value");
  auto sig = decode_base64_strict(*value);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return make_error("invalid release signature");
  auto payload_text = payload ? payload->get_string() : std::nullopt;
  if (!payload_text) return make_error("missing signed payload");
  auto signed_bytes = decode_base64_strict(*payload_text);
  if (!signed_bytes.ok()) return make_error("invalid signed payload");
  auto* pk = reinterpret_cast<const unsigned char*>(public_key->data());
  // Done before verification so that a malformed key is reported as a key problem, not as a failed
  // signature.
  if (!is_curve_point(pk)) return make_error("invalid signing key");
  // libsodium's verifier is the strict one: S below the group order, R and
  // the key canonical and not of small order, R compared byte for byte.
  if (!sodium_ready() ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(signed_bytes->data()), signed_bytes->size(),
                                  pk) != 0)
    return make_error("release signature verification failed");
  auto signed_value = json::parse_bytes(*signed_bytes);
  if (!signed_value.ok()) return make_error("invalid signed payload");
  // Clear members must match the payload in full. A clear version of "2.0.0" beside a signed
  // "1.9.0" is refused, and so is an extra clear member.
  if (!(*signed_value == clear)) return make_error("release fields differ from signed payload");
  // The result is built from the verified bytes, not from body.
  return read_manifest(*signed_bytes, current_version);
}

}  // namespace lumidra::app_update
