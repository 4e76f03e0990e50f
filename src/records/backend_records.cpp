/*
 * Converts small payload records to and from JSON, checks deep links and works out which meeting
 * platform a calendar event uses. Both link tasks rest on absolute_url_host: AbsoluteUrl::read
 * asks only whether it gives an answer, while platform_text needs the host itself. That answer is
 * none for a text refused as an absolute URL, an empty string for a URL without a host, else the
 * lower-case host.
 */
#include "records/backend_records.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tolvex::records {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name may not hold.
bool is_forbidden_host_char(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
  // control characters, so non-ASCII host names would be refused.
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) !=
                                                                                            std::string_view::npos;
}

// The host of the authority part `auth` (user info and port removed), or none
// when it is malformed.
std::optional<std::string> authority_host(std::string_view auth) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  std::string_view port;
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A bracketed address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:443" gives host "[::1]", brackets kept, and port "443".
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    if (auto colon = auth.find(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      // A further colon stays in the port, where the digit check refuses it: "a:1:2" gives port
      // "1:2" and so no host. An empty port, as in "zoom.us:", passes.
      port = auth.substr(colon + 1);
    }
    if (std::any_of(host.begin(), host.end(), is_forbidden_host_char)) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
  return ascii_lower(host);
}

// The characters allowed in a URL scheme; the caller checks separately that the first one is a
// letter.
bool is_url_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kExactHosts = {{
    {"teams.live.com", "teams"},
    {"meet.google.com", "meet"},
    {"teams.microsoft.com", "teams"},
}};

// The platform text of a link's host, or empty when none matches.
std::string_view platform_of_host(std::string_view host) {
  // The dot in the suffix keeps out names that merely end alike: "us02web.zoom.us" matches,
  // "notzoom.us" does not.
  if (host == "zoom.us" || host.ends_with(".zoom.us")) return "zoom";
  if (host == "webex.com") return "webex";
  for (const auto& [h, platform] : kExactHosts) {
    if (host == h) return platform;
  }
  if (host.ends_with(".webex.com")) return "webex";
  return {};
}

std::string platform_text(const UserEventGroup& event) {
  // A known platform name wins over the links, so " Zoom " gives "zoom" even beside a Teams link.
  // An unknown name is passed over and the links decide.
  if (event.meeting_platform) {
    const std::string name = ascii_lower(ascii_trim(*event.meeting_platform));
    for (std::string_view known : {"webex", "teams", "meet", "zoom"}) {
      if (name == known) return name;
    }
  }
  for (const auto& link : event.meeting_links) {
    if (!link) continue;
    auto host = absolute_url_host(ascii_trim(*link));
    if (!host || host->empty()) continue;
    // A link with an unlisted host does not end the search; the first recognised one decides.
    if (auto p = platform_of_host(*host); !p.empty()) return std::string(p);
  }
  return "other";
}

}  // namespace

std::optional<std::string> absolute_url_host(std::string_view text) {
  const auto colon = text.find(':');
  // "zoom.us/j/1" has no colon and gives none. A leading blank fails too, which is why
  // platform_text trims its links first. Testing the colon first keeps front() off an empty text.
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text.front())) return std::nullopt;
  const std::string_view scheme_raw = text.substr(0, colon);
  if (!std::all_of(scheme_raw.begin(), scheme_raw.end(), is_url_char)) return std::nullopt;
  const std::string scheme = ascii_lower(scheme_raw);
  std::string_view rest = text.substr(colon + 1);
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  // Any number of slashes or backslashes, even none, may follow these schemes: "https:zoom.us/j/1"
  // still gives "zoom.us". Other schemes need "//" to have a host.
  if (special || scheme == "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::string();  // no authority: a URL without a host
  }
  // A backslash ends the host only for the special schemes. With no delimiter, end is npos and the
  // whole rest is the authority.
  const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  auto host = authority_host(rest.substr(0, end));
  if (!host) return std::nullopt;
  if (special && host->empty()) return std::nullopt;
  return host;
}

Result<void> AbsoluteUrl::read(json::Reader& r, std::string& out) {
  if (auto s = json::Codec<std::string>::read(r, out); !s) return s;
  // Tests for an answer, not for a non-empty host, so "mailto:a" passes. The text is kept as it
  // came, neither trimmed nor lower-cased.
  if (!absolute_url_host(out)) {
    return fail(r.error_here(json::invalid_value_message(json::found_string(out), "an absolute URL")));
  }
  return {};
}
void AbsoluteUrl::write(json::Writer& w, const std::string& v) { w.string(v); }
void AbsoluteUrl::debug(std::string& out, const std::string& v) { json::append_debug_string(out, v); }

json::Record<ProxyPayload> ProxyPayload::describe() {
  return json::record<ProxyPayload>("ProxyPayload", {
                                                        json::field<&ProxyPayload::event>("event"),
                                                        json::field<&ProxyPayload::data>("data").with_default(),
                                                    });
}
Result<ProxyPayload> ProxyPayload::from_json_text(std::string_view text) { return json::from_text<ProxyPayload>(text); }
Result<ProxyPayload> ProxyPayload::from_value(const json::Value& value) { return json::from_value<ProxyPayload>(value); }
std::string ProxyPayload::to_json_text() const { return json::to_text(*this).value_or(""); }

json::Record<ViewingReportPayload> ViewingReportPayload::describe() {
  return json::record<ViewingReportPayload>("ViewingReportPayload",
                                            {json::field<&ViewingReportPayload::sessionId>("sessionId")});
}
Result<ViewingReportPayload> ViewingReportPayload::from_json_text(std::string_view text) {
  return json::from_text<ViewingReportPayload>(text);
}
Result<ViewingReportPayload> ViewingReportPayload::from_value(const json::Value& value) {
  return json::from_value<ViewingReportPayload>(value);
}
std::string ViewingReportPayload::to_json_text() const { return json::to_text(*this).value_or(""); }

json::Record<UpdateSessionTitleBody> UpdateSessionTitleBody::describe() {
  return json::record<UpdateSessionTitleBody>("UpdateSessionTitleBody",
                                              {json::field<&UpdateSessionTitleBody::title>("title")});
}
std::string UpdateSessionTitleBody::to_json_text() const { return json::to_text(*this).value_or(""); }

Result<std::vector<std::string>> read_deep_link_urls(std::string_view text) {
  return json::from_text<std::vector<std::string>, json::SequenceOf<AbsoluteUrl>>(text);
}

Result<std::vector<std::string>> deep_link_urls_from_value(const json::Value& value) {
  return json::from_value<std::vector<std::string>, json::SequenceOf<AbsoluteUrl>>(value);
}

Result<std::vector<std::optional<bool>>> read_speaker_per_second(std::string_view text) {
  // Optional elements let a null stand in the list as none, so later entries keep their positions.
  return json::from_text<std::vector<std::optional<bool>>>(text);
}

Result<std::vector<std::optional<std::string>>> read_meeting_links(std::string_view text) {
  return json::from_text<std::vector<std::optional<std::string>>>(text);
}

std::vector<std::pair<std::string, json::Value>> start_recording_event_properties(
    const std::optional<UserEventGroup>& associated_event) {
  std::vector<std::pair<std::string, json::Value>> props;
  // The same four keys come out in the same order with or without an event. Without one the
  // platform is null, which differs from "other", the answer for an event whose platform is not
  // recognised.
  props.emplace_back("has_calendar_event", associated_event.has_value());
  if (associated_event) {
    props.emplace_back("vc_platform", platform_text(*associated_event));
    props.emplace_back("associated_event_id", associated_event->id);
  } else {
    props.emplace_back("vc_platform", json::Value());
    props.emplace_back("associated_event_id", json::Value());
  }
  props.emplace_back("audio_sources", "Both");
  return props;
}

}  // namespace tolvex::records
