// local-service/service_state: the part of the service state that survives a
// restart (users, tokens, sessions, recordings, user metadata, sign-in
// sessions, stored objects and their upload grants), kept as one JSON file in
// the data folder, so that a program signed in against the service stays
// signed in when the service is started again on the same folder. The file is
// rewritten (atomically) after a request that changed that state; a reset
// through the control API empties it like the rest.
#include <cstdio>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "service.h"
#include "service_util.h"

namespace tolvex::local_service {
namespace {

// Turns the service's maps and counters into one JSON text and back. state_text writes the members
// out, load_state rebuilds them from the file, and save_state writes the file when the text
// differs from saved_state_, the text last loaded or written. A field added to state_text has to
// be added to load_state too, or it is lost at the next start.
constexpr const char* kStateFile = "state.json";

json::Object objects_of(const std::map<std::string, json::Object>& map) {
  json::Object out;
  for (const auto& [key, object] : map) out.set(key, object);
  return out;
}

// Empties the target first, so a missing or wrongly typed member gives an empty map and not
// leftovers. Entries that are not objects are skipped and the others are kept.
void read_objects(const json::Object& state, const char* key, std::map<std::string, json::Object>& out) {
  out.clear();
  const json::Value* v = state.find(key);
  if (v == nullptr || !v->is_object()) return;
  for (const auto& [id, value] : *v->as_object()) {
    if (const json::Object* o = value.as_object()) out.emplace(id, *o);
  }
}

}  // namespace

// The result is also the change test of save_state, so equal state has to give equal text.
// Anything that varies from call to call, such as the current time, would cause a write each time.
std::string Service::state_text() const {
  json::Object tokens;
  for (const auto& [token, t] : tokens_) {
    tokens.set(token, json::Object{{"user_id", t.user_id}, {"refresh", t.refresh}, {"expired", t.expired}});
  }
  json::Object logins;
  for (const auto& [user, list] : login_sessions_) logins.set(user, list);
  json::Object grants;
  for (const auto& [key, fields] : grants_) {
    json::Object g;
    for (const auto& [name, value] : fields) g.set(name, value);
    grants.set(key, std::move(g));
  }
  json::Object objects;
  for (const auto& [key, object] : objects_) {
    // An object without a file is written with null, which load_state reads back as no file.
    objects.set(key, json::Object{{"file", object.file ? json::Value(object.file->string()) : json::Value()},
                                  {"size", object.size},
                                  {"sha256", object.sha256},
                                  {"filename", object.filename}});
  }
  const json::Object state{{"next_session", next_session_},
                           {"next_object", next_object_},
                           {"users", objects_of(users_)},
                           {"tokens", std::move(tokens)},
                           {"sessions", objects_of(sessions_)},
                           {"recordings", objects_of(recordings_)},
                           {"user_metadata", objects_of(user_metadata_)},
                           {"login_sessions", std::move(logins)},
                           {"grants", std::move(grants)},
                           {"objects", std::move(objects)}};
  return json::to_string(state) + "\n";
}

Result<void> Service::load_state() {
  const auto path = data_dir_ / kStateFile;
  std::error_code ec;
  // A missing file counts as a first start: it is a success and the members keep what they hold.
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = platform::read_file(path);
  // A file that exists but cannot be read is an error for the caller, in contrast to one that can
  // be read but holds no JSON object, which is set aside below.
  if (!text) return std::unexpected(text.error().with_context("reading " + path.string()));
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    // Set aside, not a reason to refuse the start: the service starts fresh.
    auto aside = path;
    aside += ".unreadable";
    std::filesystem::rename(path, aside, ec);
    std::fprintf(stderr, "tolvex-local-service: %s does not read as a state file; moved to %s, starting fresh\n",
                 path.string().c_str(), aside.string().c_str());
    return {};
  }
  const json::Object& state = *parsed->as_object();
  // A counter missing from the file keeps its present value and does not drop to zero.
  next_session_ = u64_member(state, "next_session").value_or(next_session_);
  next_object_ = u64_member(state, "next_object").value_or(next_object_);
  read_objects(state, "users", users_);
  read_objects(state, "sessions", sessions_);
  read_objects(state, "recordings", recordings_);
  read_objects(state, "user_metadata", user_metadata_);
  tokens_.clear();
  if (const json::Value* v = state.find("tokens"); v && v->is_object()) {
    for (const auto& [token, value] : *v->as_object()) {
      const json::Object* t = value.as_object();
      // One damaged entry costs only itself; the remaining tokens still load.
      if (t == nullptr) continue;
      tokens_[token] = Token{string_member(*t, "user_id").value_or(""), bool_member(*t, "refresh"),
                             bool_member(*t, "expired")};
    }
  }
  login_sessions_.clear();
  if (const json::Value* v = state.find("login_sessions"); v && v->is_object()) {
    for (const auto& [user, list] : *v->as_object()) {
      if (const json::Array* a = list.as_array()) login_sessions_[user] = *a;
    }
  }
  grants_.clear();
  if (const json::Value* v = state.find("grants"); v && v->is_object()) {
    for (const auto& [key, value] : *v->as_object()) {
      const json::Object* g = value.as_object();
      if (g == nullptr) continue;
      // Creates the grant even when none of its fields turn out to be text. Fields of other types
      // are left out.
      auto& fields = grants_[key];
      for (const auto& [name, field] : *g) {
        if (const std::string* s = field.as_string()) fields[name] = *s;
      }
    }
  }
  objects_.clear();
  if (const json::Value* v = state.find("objects"); v && v->is_object()) {
    for (const auto& [key, value] : *v->as_object()) {
      const json::Object* o = value.as_object();
      if (o == nullptr) continue;
      StoredObject object;
      // Stays unset when the member is missing, which is distinct from a file with an empty path.
      if (auto file = string_member(*o, "file")) object.file = std::filesystem::path(*file);
      object.size = u64_member(*o, "size").value_or(0);
      object.sha256 = string_member(*o, "sha256").value_or("");
      object.filename = string_member(*o, "filename").value_or("");
      objects_.emplace(key, std::move(object));
    }
  }
  (void)default_user();
  // Taken from the rebuilt members and not from the file's own text, so that a file with different
  // spacing or skipped entries does not by itself cause a write. The next save_state writes only
  // what changed after this point.
  saved_state_ = state_text();
  return {};
}

void Service::save_state() {
  std::string text = state_text();
  // Most of the cost of an unchanged state ends here: the text is built, but the disk is not
  // touched.
  if (text == saved_state_) return;
  std::error_code ec;
  // The error code is not examined, because a folder that could not be made shows up as a failed
  // write just below, and that is reported.
  std::filesystem::create_directories(data_dir_, ec);
  if (auto written = platform::write_file_atomic(data_dir_ / kStateFile, text); !written) {
    std::fprintf(stderr, "tolvex-local-service: %s\n", written.error().message().c_str());
    // Leaves saved_state_ at the old text, so the next call sees a difference again and retries
    // the write.
    return;
  }
  // Set only after the write succeeded, which keeps it equal to what the file holds.
  saved_state_ = std::move(text);
}

}  // namespace tolvex::local_service
