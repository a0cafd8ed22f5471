// Texts of the S3 client: digests as the metadata writes them, the encodings request signing
// depends on, the XML of the store's answers, and how an answer is judged.
#include "s3/s3_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3/sigv4.h"
#include "s3/transfer_engine.h"

namespace {

constexpr char kEmptyMd5Hex[] = "d41d8cd98f00b204e9800998ecf8427e";

TEST(S3TextTest, Md5IsReadInBase64OrHexadecimalOnly) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1B2M2Y8AsgTpgAmY7PhCfg==", true},           // base64, as S3 sends it
      {"d41d8cd98f00b204e9800998ecf8427e", true},   // hexadecimal
      {"D41D8CD98F00B204E9800998ECF8427E", true},   // either case
      {"d41d8cd98f00b204e9800998ecf8427", false},   // one digit short
      {"d41d8cd98f00b204e9800998ecf8427g", false},  // not a digit
      {"1B2M2Y8AsgTpgAmY7PhCf===", false},          // too much padding
      {"1B2M2Y8AsgTpgAmY7PhC.g==", false},          // outside the alphabet
      {"AAAAAAAAAAAAAAAAAAAAAAAA", false},          // 18 bytes, not 16
      {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<s3::Md5> md5 = s3::parse_md5(c.text);
    ASSERT_EQ(md5.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(s3::hex_encode(*md5), kEmptyMd5Hex) << c.text;
    }
  }
  EXPECT_EQ(s3::hex_encode(s3::md5_of(std::string_view())), kEmptyMd5Hex);
  EXPECT_EQ(s3::base64_encode(s3::md5_of(std::string_view())), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(S3TextTest, Md5StreamEqualsDigestOfTheWhole) {
  const std::string text = "a body handed over in pieces of any size";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  s3::Md5Stream stream;
  stream.update({bytes, 5});
  stream.update({bytes + 5, 0});
  stream.update({bytes + 5, text.size() - 5});
  EXPECT_EQ(stream.finish(), s3::md5_of({bytes, text.size()}));
}

TEST(S3TextTest, UriEncodingKeepsOnlyUnreservedBytes) {
  const struct {
    const char* text;
    bool keep_slash;
    const char* encoded;
  } cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},     {"dir/a b+c", true, "dir/a%20b%2Bc"},
      {"dir/a b+c", false, "dir%2Fa%20b%2Bc"}, {"=&?%#", false, "%3D%26%3F%25%23"},
      {"\xc3\xa9\x01", true, "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::uri_encode(c.text, c.keep_slash), c.encoded);
}

// The published example of the protocol (GET of /test.txt with a range, the example keys): the
// canonical request and the signature are the documented ones.
TEST(S3TextTest, SignatureOfThePublishedExample) {
  s3::SigningInput input;
  input.method = "GET";
  input.canonical_path = "/test.txt";
  input.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  input.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", input.payload_hash},
                   {"x-amz-date", "20130524T000000Z"}};
  EXPECT_EQ(s3::canonical_request(input),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + input.payload_hash + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + input.payload_hash);
  s3::Credentials credentials;
  credentials.access_key = "AKIAIOSFODNN7EXAMPLE";
  credentials.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  credentials.region = "us-east-1";
  EXPECT_EQ(s3::authorization(input, credentials, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s3::amz_date(1369353600), "20130524T000000Z");
}

// A key whose segments a proxy could fold is sent with its slashes encoded; any other path as it
// is signed. Header values are signed trimmed, their inner blanks folded, an empty one empty.
TEST(S3TextTest, PathsSentAndHeadersSigned) {
  const std::pair<const char*, const char*> paths[] = {
      {"/b/a/b.txt", "/b/a/b.txt"},
      {"/b/a/../c", "/b/a%2F..%2Fc"},
      {"/b/./a", "/b/.%2Fa"},
      {"/b//a", "/b/%2Fa"},
      {"/b/a//c/", "/b/a%2F%2Fc%2F"},
      {"/b/a..b/.c/d.", "/b/a..b/.c/d."},
      {"/b/dir/", "/b/dir/"},
      {"/b", "/b"},
  };
  for (const auto& [signed_path, sent] : paths) EXPECT_EQ(s3::wire_path(signed_path), sent);
  EXPECT_EQ(s3::authority_of("http://127.0.0.1:8080/"), "127.0.0.1:8080");
  s3::SigningInput input;
  input.method = "PUT";
  input.canonical_path = "/b/k";
  input.headers = {{"X-Amz-Meta-B", "  two   words "}, {"x-amz-meta-a", ""}, {"Host", "h"}};
  EXPECT_EQ(s3::canonical_request(input),
            "PUT\n/b/k\n\nhost:h\nx-amz-meta-a:\nx-amz-meta-b:two words\n\n"
            "host;x-amz-meta-a;x-amz-meta-b\nUNSIGNED-PAYLOAD");
}

TEST(S3TextTest, CanonicalQueryIsSortedAndEncoded) {
  // Signing covers the query as sent; libcurl signs it as given, so it must be canonical.
  EXPECT_EQ(s3::canonical_query({{"versions", ""},
                                 {"prefix", "a b/c"},
                                 {"version-id-marker", "17.5"},
                                 {"max-keys", "2"},
                                 {"key-marker", "k&1"}}),
            "key-marker=k%261&max-keys=2&prefix=a%20b%2Fc&version-id-marker=17.5&versions=");
  EXPECT_EQ(s3::canonical_query({{"uploadId", "x y"}, {"partNumber", "10"}}),
            "partNumber=10&uploadId=x%20y");
}

TEST(S3TextTest, ListingEntriesAreFoundInDocumentOrder) {
  // As the store writes a listing: markers and versions interleaved, tags that share a prefix.
  const std::string listing =
      "<?xml version='1.0' encoding='UTF-8'?><ListVersionsResult><Prefix/><IsTruncated>true"
      "</IsTruncated><DeleteMarker><Key>a&amp;b</Key><VersionId>3</VersionId><IsLatest>true"
      "</IsLatest></DeleteMarker><Version><Key>a&amp;b</Key><VersionId>2</VersionId>"
      "</Version><Version><Key>caf&#233; &#x1F600; &lt;x&gt;</Key><VersionId>1</VersionId>"
      "</Version></ListVersionsResult>";
  const std::vector<s3::XmlElement> entries =
      s3::xml_elements(listing, {"Version", "DeleteMarker"});
  ASSERT_EQ(entries.size(), 3U);
  const char* names[] = {"DeleteMarker", "Version", "Version"};
  const char* keys[] = {"a&b", "a&b", "caf\xc3\xa9 \xf0\x9f\x98\x80 <x>"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(s3::xml_text(entries[i].inner, "Key"), keys[i]);
    EXPECT_EQ(s3::xml_text(entries[i].inner, "VersionId"), std::to_string(3 - i));
  }
  EXPECT_EQ(s3::xml_text(listing, "IsTruncated"), "true");
  EXPECT_EQ(s3::xml_text(listing, "Prefix"), "");
  EXPECT_EQ(s3::xml_text(listing, "NextKeyMarker"), "");
  EXPECT_EQ(s3::xml_unescape(s3::xml_escape("<a href=\"x\">'&amp;'</a>")),
            "<a href=\"x\">'&amp;'</a>");
}

TEST(S3TextTest, AnswersAreJudgedByStatusTransferAndBody) {
  const std::string error_body =
      "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
  const struct {
    CURLcode code;
    long status;
    std::string body;
    bool ok;
    bool transient;
    const char* described;
  } cases[] = {
      {CURLE_OK, 200, "", true, false, "HTTP 200"},
      {CURLE_OK, 503, error_body, false, true,
       "HTTP 503 SlowDown (Please reduce your request rate.)"},
      {CURLE_OK, 404, "", false, false, "HTTP 404"},
      // A multipart completion reports its failure in a 200 answer.
      {CURLE_OK, 200, error_body, false, false,
       "HTTP 200 SlowDown (Please reduce your request rate.)"},
      {CURLE_COULDNT_CONNECT, 0, "", false, true, "no answer (refused)"},
      {CURLE_OPERATION_TIMEDOUT, 200, "", false, true, "HTTP 200, then refused"},
      {CURLE_RECV_ERROR, 0, "", false, true, "no answer (refused)"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", false, false, "no answer (refused)"},
  };
  for (const auto& c : cases) {
    s3::Response response;
    response.curl_code = c.code;
    response.curl_error = c.code == CURLE_OK ? "" : "refused";
    response.status = c.status;
    response.body = c.body;
    EXPECT_EQ(response.ok(), c.ok) << c.described;
    EXPECT_EQ(response.transient(), c.transient) << c.described;
    EXPECT_EQ(response.describe(), c.described);
  }
}

}  // namespace
