// Pairing links and their QR codes: the link encoding, the image sizes, a
// round trip through a real SVG renderer (rsvg-convert) and a real QR reader
// (zbarimg), the error-correction level read back from the drawn symbol,
// and share_qr against a running host with a stand-in relay connector.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/join/url_encoding.hpp"
#include "desktop/pairing_link.hpp"
#include "desktop/qr_svg.hpp"
#include "desktop/remote_connector.hpp"
#include "tests/support/desktop_commands.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/qr_scan.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using json = nlohmann::json;
using test_support::eventually;

std::expected<std::string, std::string> scan(const std::string& svg) { return test_support::scan_qr_svg(svg); }

// The image's side, module size and the symbol's modules as drawn: the
// rectangles of the SVG's one dark path, back on the module grid.
struct Drawn {
  // In pixels, with the quiet zone; the width, the height and both viewBox numbers must agree on
  // it.
  int side = 0;
  // Pixels per module; stays 0 when no rectangle was found.
  int module = 0;
  int size = 0;  // modules per side, without the quiet zone
  // Indexed by row first, then column, from the symbol's top left corner.
  std::vector<std::vector<bool>> dark;
};

// Reads the drawing back from the SVG text alone, so the tests judge what a viewer would show and
// not what the encoder meant. Mismatches are recorded as failures; without a size or a rectangle,
// the result comes back with an empty grid.
Drawn drawn(const std::string& svg) {
  Drawn result;
  std::smatch match;
  const std::regex header(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re");
  if (!std::regex_search(svg, match, header)) {
    ADD_FAILURE() << "no size in " << svg.substr(0, 300);
    return result;
  }
  result.side = std::stoi(match[1]);
  EXPECT_EQ(match[2], match[1]);
  EXPECT_EQ(match[3], match[1]);
  EXPECT_EQ(match[4], match[1]);
  // One box of the path: start, width, height, and the way back, which must be as long as the
  // width for the box to close as a rectangle.
  const std::regex rects(R"(M(\d+),(\d+)h(\d+)v(\d+)h-(\d+)z)");
  std::vector<std::array<int, 4>> boxes;
  int module = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rects); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    boxes.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
    EXPECT_EQ(m[3], m[5]);
    // Each box is one module high, so the first height gives the module size and the others must
    // match it.
    module = module == 0 ? std::stoi(m[4]) : module;
    EXPECT_EQ(std::stoi(m[4]), module);
  }
  if (module == 0) return result;
  result.module = module;
  // For example, a side of 203 with modules of 7 is 29 modules; less a quiet zone of 4 on both
  // sides, that leaves 21.
  result.size = result.side / module - 2 * kQrQuietZone;
  result.dark.assign(result.size, std::vector<bool>(result.size, false));
  for (const auto& [x, y, width, height] : boxes) {
    EXPECT_EQ(x % module, 0);
    EXPECT_EQ(width % module, 0);
    // A box covers a run of modules in one row. M28,28h49v7 with modules of 7 spans columns 4 to
    // 10 of the image, which are columns 0 to 6 of the symbol's row 0.
    for (int column = x / module; column < (x + width) / module; ++column) {
      // The checked at() makes a box that reaches into the quiet zone throw: its index falls
      // outside the symbol, a negative one by turning into a huge unsigned number.
      result.dark.at(y / module - kQrQuietZone).at(column - kQrQuietZone) = true;
    }
  }
  return result;
}

// The symbol's error-correction level from its format information (two
// copies of 15 bits beside the finder patterns, masked with 101010000010010):
// "L", "M", "Q" or "H"; empty when the copies disagree or their check bits
// are wrong.
std::string error_correction_level(const Drawn& symbol) {
  const int n = symbol.size;
  // Takes column then row, the other way round from the grid's own indexing.
  const auto at = [&](int x, int y) { return symbol.dark.at(y).at(x) ? 1 : 0; };
  int first = 0;
  int second = 0;
  // The first copy runs down column 8 and then left along row 8, around the top left finder
  // pattern. Bits 0 to 5 are rows 0 to 5; row 6 and column 6 belong to the timing patterns and are
  // stepped over, which is why bits 6 to 8 are read one by one.
  for (int i = 0; i <= 5; ++i) first |= at(8, i) << i;
  first |= at(8, 7) << 6;
  first |= at(8, 8) << 7;
  first |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) first |= at(14 - i, 8) << i;
  // The second copy is split: bits 0 to 7 run left from the right edge along row 8, and bits 8 to
  // 14 run down column 8 to the bottom edge. With 21 modules these are columns 20 to 13 and rows
  // 14 to 20.
  for (int i = 0; i < 8; ++i) second |= at(n - 1 - i, 8) << i;
  for (int i = 8; i < 15; ++i) second |= at(8, n - 15 + i) << i;
  if (first != second) return "";
  // 0x5412 is the mask named above; the same XOR that put it on takes it off. The upper five bits
  // are then the data and the lower ten the check bits.
  const int bits = first ^ 0x5412;
  const int data = bits >> 10;
  int check = data;
  // Works out the check bits as the remainder of a division by the generator 0x537, one bit per
  // round. Data 1 is shifted up to 0x200 in nine rounds, and the tenth gives 0x400 ^ 0x537 =
  // 0x137.
  for (int i = 0; i < 10; ++i) check = (check << 1) ^ ((check >> 9) * 0x537);
  if ((bits & 0x3FF) != (check & 0x3FF)) return "";
  // The upper two data bits are the level, and their numbering does not follow its strength: 0 is
  // M, 1 is L, 2 is H and 3 is Q. The lower three bits name the mask pattern and are dropped by
  // the shift.
  static const char* const kLevels[] = {"M", "L", "H", "Q"};
  return kLevels[data >> 3];
}

TEST(PairingLinkTest, EachByteOutsideTheUnreservedSetIsPercentEncoded) {
  // The encoding goes byte by byte, so a letter of two UTF-8 bytes gives two escapes. The case
  // that starts with a zero byte passes its length of 3, as the text would otherwise end before
  // its first byte.
  const std::vector<std::pair<std::string, std::string>> cases{
      {":", "%3A"},
      {"/", "%2F"},
      {" ", "%20"},
      {"&", "%26"},
      {"=", "%3D"},
      {"+", "%2B"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"~", "~"},
      {"-._", "-._"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {"?#", "%3F%23"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"http://192.168.1.20:7391", "http%3A%2F%2F192.168.1.20%3A7391"},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(join::encode_query_value(value), encoded) << value;
}

// A value that is absent leaves its parameter out, while an empty one keeps the name with nothing
// after the equals sign. The two must not be merged, since the reader of the link can tell them
// apart.
TEST(PairingLinkTest, OptionalParametersFollowInTheirOrderWhenGiven) {
  const std::string start = "quillet://connect?url=http%3A%2F%2F10.0.0.5%3A7391&pin=123456";
  struct Case {
    std::optional<std::string> share, name, host;
    std::string tail;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"id-1", std::nullopt, std::nullopt, "&share=id-1"},
      {"", std::nullopt, std::nullopt, "&share="},
      {std::nullopt, "My Photos", std::nullopt, "&name=My%20Photos"},
      {std::nullopt, std::nullopt, "Den", "&host=Den"},
      {"id-1", "Caf\xc3\xa9", "", "&share=id-1&name=Caf%C3%A9&host="},
      {"", "", "", "&share=&name=&host="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing_link("http://10.0.0.5:7391", "123456", c.share, c.name, c.host), start + c.tail);
  }
}

TEST(QrSvgTest, TheImageIsWholePixelModulesOnASquareOfAtLeastTheMinimumSide) {
  struct Case {
    int modules;
    int min_side;
    int module;
    int side;
  };
  // The module size is the smallest whole number of pixels that reaches the minimum side. With 25
  // modules and the quiet zone there are 33; 6 pixels give 198, too few for 200, so 7 are taken
  // and the side is 231. A minimum of 0 still gives modules of one pixel.
  for (const Case& c : std::vector<Case>{{21, 200, 7, 203},
                                         {25, 200, 7, 231},
                                         {33, 200, 5, 205},
                                         {37, 200, 5, 225},
                                         {45, 200, 4, 212},
                                         {192, 200, 1, 200},
                                         {177, 200, 2, 370},
                                         {21, 220, 8, 232},
                                         {45, 220, 5, 265},
                                         {21, 0, 1, 29}}) {
    SCOPED_TRACE(std::to_string(c.modules) + " modules, at least " + std::to_string(c.min_side));
    EXPECT_EQ(qr_module_pixels(c.modules, c.min_side), c.module);
    // Checks the table's own sums, so a mistyped side shows up here and is not blamed on the
    // drawing.
    EXPECT_EQ(c.module * (c.modules + 2 * kQrQuietZone), c.side);
  }
  // Texts that need symbols of 21, 33, 37 and 45 modules at level M, drawn.
  for (const auto& [length, modules, side] : std::vector<std::tuple<std::size_t, int, int>>{
           {14, 21, 203}, {62, 33, 205}, {84, 37, 225}, {122, 45, 212}}) {
    SCOPED_TRACE(length);
    // Each length is the most bytes its symbol can hold at level M, which is why one more byte has
    // to move up a size. Lower-case letters keep the text in byte mode; digits or capitals could
    // be packed tighter.
    const auto symbol = encode_qr(std::string(length, 'q'));
    ASSERT_TRUE(symbol.has_value()) << symbol.error();
    EXPECT_EQ(symbol->size(), modules);
    const std::string svg = qr_svg(*symbol, 200);
    const Drawn image = drawn(svg);
    EXPECT_EQ(image.side, side);
    EXPECT_EQ(image.size, modules);
    // Read from the picture, so a symbol that had quietly been made at another level would be
    // noticed.
    EXPECT_EQ(error_correction_level(image), "M");
    // One byte more needs the next symbol up.
    EXPECT_GT(encode_qr(std::string(length + 1, 'q'))->size(), modules);
  }
}

TEST(QrSvgTest, TheDocumentIsOneStandaloneSvgWithABackgroundAndOneDarkPath) {
  const auto svg = qr_svg_of("quillet://x", 200);
  ASSERT_TRUE(svg.has_value());
  EXPECT_TRUE(svg->starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
      "version=\"1.1\" "))
      << *svg;
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  // The background covers the quiet zone too; scanners need that light border even when the page
  // behind the image is dark.
  EXPECT_NE(svg->find("<rect x=\"0\" y=\"0\" width=\"203\" height=\"203\" fill=\"#fff\"/>"),
            std::string::npos);
  EXPECT_EQ(std::count(svg->begin(), svg->end(), '<'), 5);  // xml, svg, rect, path, /svg
  // The first box is the top edge of the top left finder pattern: it starts after 4 quiet modules
  // of 7 pixels, at 28, and is 7 modules wide, 49 pixels.
  EXPECT_NE(svg->find("<path fill=\"#000\" d=\"M28,28h49v7h-49z"), std::string::npos) << *svg;
  EXPECT_TRUE(svg->ends_with("\"/></svg>\n"));
}

TEST(QrSvgTest, ATextTooLongForAnySymbolAtLevelMIsDataTooLong) {
  EXPECT_EQ(encode_qr(std::string(3000, 'a')), std::unexpected(std::string("data too long")));
  // 2331 bytes is the most that the largest symbol holds at level M.
  EXPECT_EQ(encode_qr(std::string(2331, 'a'))->size(), 177);
  EXPECT_EQ(encode_qr(std::string(2332, 'a')), std::unexpected(std::string("data too long")));
}

// The host is never started here, because pairing_qr builds its link from its arguments alone.
class QrCommandsTest : public ::testing::Test {
 protected:
  test_support::DesktopHost host_;
  test_support::DesktopCommands commands_{host_.manager()};
};

// A null shareId counts as not given and an empty one as given, just as with the link itself. The
// password full of reserved characters shows that values are encoded before they are joined;
// otherwise its & would begin a parameter of its own.
TEST_F(QrCommandsTest, PairingQrCarriesExactlyTheLinkOfItsArguments) {
  struct Case {
    json args;
    std::string link;
  };
  const std::vector<Case> cases{
      {{{"url", "http://192.168.1.20:7391"}, {"pin", "042917"}},
       "quillet://connect?url=http%3A%2F%2F192.168.1.20%3A7391&pin=042917"},
      {{{"url", "http://192.168.1.20:7391"},
        {"pin", "042917"},
        {"shareId", nullptr},
        {"shareName", "Holiday Caf\xc3\xa9"}},
       "quillet://connect?url=http%3A%2F%2F192.168.1.20%3A7391&pin=042917&name=Holiday%20Caf%C3%A9"},
      {{{"url", "https://relay.test/h/abc"},
        {"pin", "p&w=1+2%"},
        {"shareId", ""},
        {"hostName", "Den ~ Office"}},
       "quillet://"
       "connect?url=https%3A%2F%2Frelay.test%2Fh%2Fabc&pin=p%26w%3D1%2B2%25&share=&host=Den%20~%20Office"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const json svg = commands_.value("pairing_qr", c.args);
    ASSERT_TRUE(svg.is_string());
    // The scan returns either the text or an error, so an image that cannot be read fails this
    // comparison as well.
    EXPECT_EQ(scan(svg.get<std::string>()), c.link);
    const Drawn image = drawn(svg.get<std::string>());
    EXPECT_EQ(error_correction_level(image), "M");
    EXPECT_GE(image.side, 200);
  }
  // The failure of the encoder reaches the caller word for word, while a missing argument is
  // refused with its name in the message.
  EXPECT_EQ(commands_.error("pairing_qr", {{"url", std::string(3000, 'a')}, {"pin", "1"}}), "data too long");
  EXPECT_THAT(commands_.error("pairing_qr", {{"url", "http://x"}}), ::testing::HasSubstr("`pin`"));
}

// A relay stand-in: each attempt waits until the test lets it, then answers
// the public URL.
class HeldRelay final : public RemoteConnector {
 public:
  static constexpr std::string_view kPublicUrl = "https://relay.test/h/den";

  // Blocks the calling thread until allow() has run, which gives the test a stretch of time in
  // which the host serves but has no public URL. The arguments are left unused.
  RemoteAttempt connect(std::shared_ptr<server::ServerState>, std::string, std::function<void()>) override {
    std::unique_lock lock(mutex_);
    // The flag is tested as well as the signal, so an allow() that came before this wait is not
    // missed and a stray wake-up does not let the attempt through.
    changed_.wait(lock, [this] { return allowed_; });
    return RemoteAttempt{std::string(kPublicUrl), "Reachable anywhere.", std::make_unique<Live>()};
  }
  // The flag is never taken back, so later attempts pass at once and a second call, from the guard
  // at the end of the test, changes nothing.
  void allow() {
    std::lock_guard lock(mutex_);
    allowed_ = true;
    changed_.notify_all();
  }

 private:
  struct Live final : RemoteConnection {
    bool tunnel_live() const override { return true; }
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool allowed_ = false;
};

TEST(ShareQrTest, CarriesThePasswordOrPinAndThePublicUrlOnlyForARemoteShareThatHasOne) {
  auto relay = std::make_shared<HeldRelay>();
  // Declared before the guard below, so it is destroyed after it: the relay is let go first, and
  // only then does the host wind up.
  test_support::DesktopHost host(relay);
  // A failed case must not leave the host manager waiting on the relay.
  const struct AllowAtEnd {
    HeldRelay& relay;
    ~AllowAtEnd() { relay.allow(); }
  } allow_at_end{*relay};
  test_support::DesktopCommands commands(host.manager());
  auto local = host.share("Home Photos");
  auto secret = host.share("Secret");
  secret.password = "open sesame";
  auto away = host.share("Away", core::ShareMode::Remote);
  auto gone = host.share("Gone");
  host.save(host.settings({local, secret, away, gone}));
  // Removed after the settings are saved and before the host starts, so the share is configured
  // but has no folder when the host looks for it.
  std::filesystem::remove(gone.path);

  EXPECT_EQ(commands.error("share_qr", {{"shareId", local.id}}), "host is not running");
  const json status = commands.value("start_host");
  const std::string pin = status.at("pin");
  const std::string lan = status.at("lanUrl");
  const auto qr_of = [&](const core::ShareConfig& share) {
    return commands.value("share_qr", {{"shareId", share.id}});
  };
  // Builds the expected link from the share's own id and name; only the address and the code
  // differ from case to case.
  const auto link_of = [&](const core::ShareConfig& share, const std::string& url, const std::string& code) {
    return pairing_link(url, code, share.id, share.name, std::string("Test Host"));
  };

  const json with_pin = qr_of(local);
  EXPECT_EQ(with_pin.at("code"), pin);
  EXPECT_EQ(with_pin.at("url"), lan);
  EXPECT_EQ(with_pin.at("remote"), false);
  EXPECT_EQ(scan(with_pin.at("svg").get<std::string>()), link_of(local, lan, pin));

  // A share with a password of its own puts that in the link in place of the host's PIN.
  const json with_password = qr_of(secret);
  EXPECT_EQ(with_password.at("code"), "open sesame");
  EXPECT_EQ(scan(with_password.at("svg").get<std::string>()), link_of(secret, lan, "open sesame"));

  // Before the relay has answered, a remote share is reached on the LAN.
  const json connecting = qr_of(away);
  EXPECT_EQ(connecting.at("url"), lan);
  EXPECT_EQ(connecting.at("remote"), false);
  relay->allow();
  // The host takes up the relay's answer on its own time, so the command is repeated until the
  // share is reported as remote.
  ASSERT_TRUE(eventually([&] { return qr_of(away).at("remote") == true; }));
  const json reachable = qr_of(away);
  EXPECT_EQ(reachable.at("url"), HeldRelay::kPublicUrl);
  // Going through the relay changes the address only; without a password of its own, this share
  // still carries the PIN.
  EXPECT_EQ(scan(reachable.at("svg").get<std::string>()),
            link_of(away, std::string(HeldRelay::kPublicUrl), pin));
  // The host now has a public URL, yet a share that is not remote keeps to the LAN address.
  EXPECT_EQ(qr_of(local).at("remote"), false);
  EXPECT_EQ(qr_of(local).at("url"), lan);
  // The keys in their order.
  EXPECT_THAT(commands.call("share_qr", {{"shareId", local.id}}).value_or(""),
              ::testing::MatchesRegex(
                  R"re(\{"svg":"<\?xml.*","code":"[0-9]{6}","url":"http://.*","remote":false\})re"));

  // A share whose folder was missing at start is not served.
  EXPECT_EQ(commands.error("share_qr", {{"shareId", gone.id}}), "unknown share");
  // An id that was never configured gets the same answer as the share that is not served, so a
  // caller cannot tell the two apart by the error.
  EXPECT_EQ(commands.error("share_qr", {{"shareId", "no-such-share"}}), "unknown share");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
