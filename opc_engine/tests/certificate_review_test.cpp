// The issuer line of a server certificate's review: a CA of the issuers folder
// counts only when its name is the issuer and its key verifies the signature.
// The summary behind it: digests and raw parts taken from the certificate
// itself, the algorithm table, key usages as sets, and self-signed only where
// the signature could be and was verified.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "opc_engine/pki.hpp"
#include "session.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace opc_engine::detail {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The tests below count on this size: 128 signature bytes and 1024 as the reported key bits.
Key rsa_key() { return Key(EVP_RSA_gen(1024), &EVP_PKEY_free); }
// A key that is not RSA, for the cases where the summary reports 0 RSA bits and the signature
// check refuses the certificate.
Key ec_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }
using Bytes = std::vector<std::uint8_t>;
using Hash = CertificateSummary::SignatureHash;

// Builds an extension from OpenSSL's configuration text, with the certificate as both subject and
// issuer in the context. It is appended even if one of the same kind is there, which the repeated
// extension case needs. The assertion leaves just this helper, not the calling test.
void add_extension(X509* c, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(e, nullptr) << value;
  // The certificate takes a copy, so the extension made here is still ours to free.
  X509_add_ext(c, e, -1);
  X509_EXTENSION_free(e);
}


// The key goes into the certificate and the signer signs it, and the two names are free text.
// Choosing these apart gives self-signed certificates, issued ones, and ones whose names match but
// whose signature comes from another key.
Cert make_cert(const char* subject, const char* issuer, EVP_PKEY* key, EVP_PKEY* signer,
               const EVP_MD* md = EVP_sha256(), const std::function<void(X509*)>& extend = {}) {
  Cert c(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
  // Valid from an hour ago until a day from now, in seconds, so the certificate is current while
  // the test runs.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  auto name = [](const char* cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  // Both setters copy the name, so the originals are freed below.
  X509_set_subject_name(c.get(), s);
  X509_set_issuer_name(c.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  // Extensions are part of what is signed, so they must be in place before the signature is made;
  // added afterwards they would break it.
  if (extend) extend(c.get());
  EXPECT_GT(X509_sign(c.get(), signer, md), 0);
  return c;
}

// Given a null output pointer, OpenSSL allocates the buffer itself, and it must be freed with
// OPENSSL_free once copied. The certificate stays the caller's.
std::vector<std::uint8_t> der_of(X509* c) {
  unsigned char* out = nullptr;
  int n = i2d_X509(c, &out);
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

// Encodes a name as it stands in the certificate, to compare with the summary's raw names byte for
// byte.
Bytes name_der(const X509_NAME* n) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(n, &out);
  Bytes v(out, out + len);
  OPENSSL_free(out);
  return v;
}

// Signs in two calls: the first, without a buffer, asks for the largest size, the second writes
// the signature and sets its true length. The resize matters for ECDSA, whose signature may be
// shorter than that largest size.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t n = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key);
  EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size());
  Bytes out(n);
  EVP_DigestSign(ctx.get(), out.data(), &n, message.data(), message.size());
  out.resize(n);
  return out;
}

// An empty part would be found in anything, so it is refused; otherwise a summary that left its
// signed part empty would pass.
bool contains(const Bytes& whole, const Bytes& part) {
  return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}


TEST(CertificateReview, NamesReadAsDistinguishedNameText) {
  tarnwick_crypto::X509Data data;
  data.common_name = "Plant B";
  data.organization = "Water Works";
  data.organizational_unit = "Ops";
  data.country = "DE";
  data.state = "Bavaria";
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(made) << made.error();
  auto summary = summarize_certificate(made->certificate.to_der());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->subject, "CN=Plant B,O=Water Works,OU=Ops,C=DE,ST=Bavaria");
  // A self-signed certificate names itself as issuer, so both texts must agree.
  EXPECT_EQ(summary->issuer, summary->subject);
}

TEST(CertificateReview, IssuerLineLooksForTheSigningCa) {
  auto ca_key = rsa_key(), leaf_key = rsa_key(), impostor_key = rsa_key();
  // Three CAs to tell apart: the real one, an impostor with its name but another key, and one with
  // its key but another name. The leaf names Plant CA and is signed with the real key, so just the
  // first fits in both respects.
  auto ca = der_of(make_cert("Plant CA", "Plant CA", ca_key.get(), ca_key.get()).get());
  auto impostor = der_of(make_cert("Plant CA", "Plant CA", impostor_key.get(), impostor_key.get()).get());
  auto other = der_of(make_cert("Other CA", "Other CA", ca_key.get(), ca_key.get()).get());
  auto leaf = der_of(make_cert("server", "Plant CA", leaf_key.get(), ca_key.get()).get());
  auto summary = summarize_certificate(leaf);
  ASSERT_TRUE(summary) << summary.error();

  auto issuer_line = [&](std::vector<std::vector<std::uint8_t>> issuers) {
    auto lines = review_certificate(*summary, "localhost", "", SecurityPolicyChoice::Basic256Sha256,
                                    std::chrono::system_clock::now(), issuers);
    // The issuer line is picked by its place, the fifth of six, so a line added or moved in the
    // review has to be followed here.
    EXPECT_EQ(lines.size(), 6u);
    return lines.at(4);
  };
  // The impostor comes first on purpose: a CA whose name fits but whose key does not verify must
  // not end the search before the real one is tried.
  auto found = issuer_line({impostor, ca});
  EXPECT_EQ(found.text, fmt::format("Issued by {}, a CA in the certificate store's issuers folder; the signature "
                                    "verifies.", summary->issuer));
  EXPECT_EQ(found.severity, 0);

  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> issuers;
  } cases[] = {
      {"an empty folder", {}},
      {"the right name with another key", {impostor}},
      {"the right key under another name", {other}},
      {"a file that is no certificate", {{0x30, 0x03, 0x02, 0x01, 0x00}}},
  };
  // Whatever the reason no CA fits, the outcome is the same line with severity 1, not an error; a
  // file that cannot be parsed is passed over like a CA that does not match.
  for (const auto& c : cases) {
    auto line = issuer_line(c.issuers);
    EXPECT_EQ(line.severity, 1) << c.what;
    EXPECT_EQ(line.text, fmt::format("Issued by {}, which is not in the issuers folder. Trust applies to this "
                                     "certificate only.", summary->issuer))
        << c.what;
  }
}

TEST(OwnCertificateRenewal, ASummaryOrElseAnErrorReachesTheSharedState) {
  auto key = rsa_key();
  auto good = der_of(make_cert("renewed", "renewed", key.get(), key.get()).get());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    bool summarised;
  } cases[] = {
      {"a certificate", good, true},
      {"bytes that are no certificate", {0x30, 0x03, 0x02, 0x01, 0x00}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The state is made with a valid summary, so an empty own_certificate after unreadable bytes
    // means the previous summary is not kept in place of the renewed one.
    EngineShared shared(summarize_certificate(good).value());
    store_renewed_certificate(shared, c.der);
    EXPECT_EQ(shared.own_certificate.has_value(), c.summarised);
    if (c.summarised) {
      EXPECT_EQ(shared.own_certificate->der, good);
      EXPECT_TRUE(shared.errors.empty());
    } else {
      // A failure is reported exactly once, with the parser's reason following the fixed text.
      ASSERT_EQ(shared.errors.size(), 1u);
      EXPECT_TRUE(shared.errors.front().error.message.starts_with("the own certificate was renewed but cannot be read: "))
          << shared.errors.front().error.message;
      // The own certificate belongs to the engine as a whole, so the error names no connection.
      EXPECT_FALSE(shared.errors.front().conn);
    }
  }
}

// A certificate's DER, for the summary tests.
Bytes mk(const char* subject, const char* issuer, EVP_PKEY* key, EVP_PKEY* signer, const EVP_MD* md,
         const std::function<void(X509*)>& extend = {}) {
  // The temporary certificate lives until the end of this expression, so its raw pointer stays
  // valid while it is encoded.
  return der_of(make_cert(subject, issuer, key, signer, md, extend).get());
}

TEST(CertificateSummary, DigestsAndRawPartsComeFromTheCertificate) {
  auto key = rsa_key();
  auto der = mk("Plant B", "Plant B", key.get(), key.get(), EVP_sha256());
  auto s = pki::parse_certificate_summary(der);
  ASSERT_TRUE(s) << s.error();

  Bytes sha1(SHA_DIGEST_LENGTH), sha256(SHA256_DIGEST_LENGTH);
  // Thumbprints are digests of the whole encoded certificate, its signature included; they are
  // worked out here directly from the same bytes.
  SHA1(der.data(), der.size(), sha1.data());
  SHA256(der.data(), der.size(), sha256.data());
  EXPECT_EQ(s->sha1_thumbprint, sha1);
  EXPECT_EQ(s->sha256_thumbprint, sha256);

  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy.
  const unsigned char* p = der.data();
  Cert parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(s->issuer_der, name_der(X509_get_issuer_name(parsed.get())));
  EXPECT_EQ(s->subject_der, name_der(X509_get_subject_name(parsed.get())));
  // The signed part sits inside the certificate, the signature closes it.
  EXPECT_TRUE(contains(der, s->tbs_der));
  // The size is asserted before the comparison below steps back 128 bytes from the end of the
  // certificate.
  ASSERT_EQ(s->signature.size(), 128u);  // a 1024-bit key's signature
  EXPECT_TRUE(std::equal(s->signature.begin(), s->signature.end(), der.end() - 128));
  // The parts are what the signature covers: they verify with the key.
  EXPECT_TRUE(pki::verify_signature_with_certificate(der, true, s->tbs_der, s->signature));
  EXPECT_EQ(s->signature_hash, Hash::Sha256);
  EXPECT_TRUE(s->self_signed);
}

TEST(CertificateSummary, AlgorithmTableAndSelfSigned) {
  auto key = rsa_key(), other = rsa_key(), ec = ec_key();
  auto corrupted = mk("Plant B", "Plant B", key.get(), key.get(), EVP_sha256());
  // Flipping one bit there leaves the encoding intact, so the certificate still parses and fails
  // at verification alone.
  corrupted.back() ^= 0x01;  // the last byte of the signature
  struct Case {
    const char* name;
    Bytes der;
    std::string algorithm;
    Hash hash;
    bool self_signed;
    std::uint32_t rsa_bits;
  };
  // Self-signed needs three things at once: equal names, a signature that verifies with the
  // certificate's own key, and SHA-1 or SHA-256 with RSA. The rows that expect false each lack at
  // least one: the leaf is signed with its own key but names another issuer, and the SHA-384 row
  // verifies but has the wrong hash. An algorithm without a name in the table is given as its
  // dotted number.
  const Case cases[] = {
      {"sha256, own key", mk("A", "A", key.get(), key.get(), EVP_sha256()), "sha256WithRSAEncryption",
       Hash::Sha256, true, 1024},
      {"sha1, own key", mk("A", "A", key.get(), key.get(), EVP_sha1()), "sha1WithRSAEncryption", Hash::Sha1,
       true, 1024},
      // Verifiable with its own key, but the algorithm is not one that counts.
      {"sha384, own key", mk("A", "A", key.get(), key.get(), EVP_sha384()), "sha384WithRSAEncryption",
       Hash::Other, false, 1024},
      {"sha512, own key", mk("A", "A", key.get(), key.get(), EVP_sha512()), "sha512WithRSAEncryption",
       Hash::Other, false, 1024},
      {"unlisted algorithm", mk("A", "A", key.get(), key.get(), EVP_sha224()), "1.2.840.113549.1.1.14",
       Hash::Other, false, 1024},
      {"names equal, another key", mk("A", "A", key.get(), other.get(), EVP_sha256()),
       "sha256WithRSAEncryption", Hash::Sha256, false, 1024},
      {"signature changed", corrupted, "sha256WithRSAEncryption", Hash::Sha256, false, 1024},
      {"issued by a CA", mk("leaf", "CA", key.get(), key.get(), EVP_sha256()), "sha256WithRSAEncryption",
       Hash::Sha256, false, 1024},
      {"ECDSA", mk("A", "A", ec.get(), ec.get(), EVP_sha256()), "ecdsa-with-SHA256", Hash::Other, false, 0},
  };
  for (const auto& c : cases) {
    auto s = pki::parse_certificate_summary(c.der);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(s->signature_algorithm, c.algorithm) << c.name;
    EXPECT_EQ(s->signature_hash, c.hash) << c.name;
    EXPECT_EQ(s->self_signed, c.self_signed) << c.name;
    EXPECT_EQ(s->rsa_key_bits, c.rsa_bits) << c.name;
  }
}

TEST(CertificateSummary, KeyUsagesAsSetsAndAlternativeNames) {
  auto key = rsa_key();
  auto full = mk("A", "A", key.get(), key.get(), EVP_sha256(), [](X509* c) {
    // decipherOnly is bit 8, the first that falls in the second byte of the key usage bits, so a
    // parser that read one byte would lose it.
    add_extension(c, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign,decipherOnly");
    add_extension(c, NID_ext_key_usage, "serverAuth,clientAuth,1.3.6.1.4.1.99999.1");
    // The URI kind appears twice and the addresses come as IPv4 and as IPv4 mapped into IPv6, to
    // show that repeats keep their order and that the mapped form stays IPv6 text.
    add_extension(c, NID_subject_alt_name, "URI:urn:plant:b,DNS:plant-b,IP:10.0.0.7,URI:urn:second,IP:::ffff:1.2.3.4");
  });
  auto s = pki::parse_certificate_summary(full);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->key_usage);
  // Bit n of the set is usage n of the standard's list: 1 + 4 + 32 + 256 = 293 for the four usages
  // asked for above.
  EXPECT_EQ(*s->key_usage, (1u << 0) | (1u << 2) | (1u << 5) | (1u << 8));
  ASSERT_TRUE(s->extended_key_usage);
  EXPECT_EQ(*s->extended_key_usage,
            (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.99999.1"}));
  EXPECT_EQ(s->uris, (std::vector<std::string>{"urn:plant:b", "urn:second"}));
  // Of several URIs the first is the application's.
  EXPECT_EQ(s->application_uri, "urn:plant:b");
  EXPECT_EQ(s->dns_names, std::vector<std::string>{"plant-b"});
  EXPECT_EQ(s->ip_addresses, (std::vector<std::string>{"10.0.0.7", "::ffff:1.2.3.4"}));

  // Absent extensions, and a repeated one, give nothing at all.
  auto twice = mk("A", "A", key.get(), key.get(), EVP_sha256(), [](X509* c) {
    // Neither of two extensions of one kind is preferred, nor are they merged: names and usages
    // from both are dropped, so a certificate cannot say two things about itself.
    add_extension(c, NID_subject_alt_name, "URI:urn:one,DNS:one");
    add_extension(c, NID_subject_alt_name, "URI:urn:two,DNS:two");
    add_extension(c, NID_key_usage, "digitalSignature");
    add_extension(c, NID_key_usage, "keyEncipherment");
  });
  s = pki::parse_certificate_summary(twice);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->key_usage);
  // This one was never added, and like the repeated key usage it reads as no value rather than an
  // empty set.
  EXPECT_FALSE(s->extended_key_usage);
  EXPECT_TRUE(s->uris.empty());
  EXPECT_TRUE(s->dns_names.empty());
  EXPECT_FALSE(s->application_uri);
}

TEST(CertificateSummary, VerifySignatureWithCertificate) {
  auto key = rsa_key(), other = rsa_key(), ec = ec_key();
  // The certificate supplies just the public key for the check; its own signature plays no part in
  // these cases.
  auto signer = mk("A", "A", key.get(), key.get(), EVP_sha256());
  auto ec_signer = mk("E", "E", ec.get(), ec.get(), EVP_sha256());
  const Bytes message{'p', 'l', 'a', 'n', 't'};
  // Differs from the signed message in the last letter alone.
  const Bytes changed{'p', 'l', 'a', 'n', 'k'};
  struct Case {
    const char* name;
    Bytes der;
    bool sha256;
    Bytes message;
    Bytes signature;
    bool verifies;
  };
  // Most false rows change one thing from a row that verifies: the hash, the message, the key or
  // the certificate. The hash is chosen by the flag, not read from the signature, so a SHA-256
  // signature fails when checked as SHA-1. The EC row carries a signature properly made with its
  // own key, so it is refused for the kind of key.
  const Case cases[] = {
      {"SHA-256", signer, true, message, sign(key.get(), EVP_sha256(), message), true},
      {"SHA-1", signer, false, message, sign(key.get(), EVP_sha1(), message), true},
      {"SHA-256 signature checked as SHA-1", signer, false, message, sign(key.get(), EVP_sha256(), message), false},
      {"another message", signer, true, changed, sign(key.get(), EVP_sha256(), message), false},
      {"another key", signer, true, message, sign(other.get(), EVP_sha256(), message), false},
      {"not a certificate", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, true, message, sign(key.get(), EVP_sha256(), message),
       false},
      {"not an RSA key", ec_signer, true, message, sign(ec.get(), EVP_sha256(), message), false},
  };
  for (const auto& c : cases) {
    // The answer is a plain false for bytes that are no certificate too, so a caller cannot tell
    // that from a signature that does not fit.
    EXPECT_EQ(pki::verify_signature_with_certificate(c.der, c.sha256, c.message, c.signature), c.verifies) << c.name;
  }
}

}  // namespace
}  // namespace opc_engine::detail
