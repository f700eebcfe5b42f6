#include "doctor/report.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "endpoint/sha256.h"

namespace halvora {

namespace {

// ----- Words shared by both forms: a stable code for tools and a phrase for people.

struct Words {
  std::string code;
  std::string text;
};

std::string_view kind_name(CheckKind kind) {
  return kind == CheckKind::Directory ? "directory" : "socket";
}

std::string_view type_name(mode_t type) {
  switch (type) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFSOCK:
      return "socket";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "fifo";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "unknown type";
  }
}

std::string octal(mode_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(bits));
  return text;
}

Words check_words(const PathCheck& check, const CheckResult& result, uid_t user) {
  switch (result.outcome) {
    case CheckOutcome::Passed:
      return {"ok", "ok"};
    case CheckOutcome::PathHasNul:
      return {"path_has_nul", "the path holds a NUL byte"};
    case CheckOutcome::LstatFailed:
      if (result.error == ENOENT) return {"missing", "missing"};
      return {"lstat_failed", std::string("cannot be examined: ") + std::strerror(result.error)};
    case CheckOutcome::WrongType:
      if (result.file_type == S_IFLNK) {
        return {"symbolic_link",
                "symbolic link (not followed; want a " + std::string(kind_name(check.kind)) + ")"};
      }
      return {"wrong_type", "wrong type: " + std::string(type_name(result.file_type)) +
                                " (want a " + std::string(kind_name(check.kind)) + ")"};
    case CheckOutcome::WrongOwner:
      return {"wrong_owner", "wrong owner: uid " + std::to_string(result.owner) + " (yours: uid " +
                                 std::to_string(user) + ")"};
    case CheckOutcome::ModeTooOpen:
      return {"mode_too_open",
              "mode too open: group/other bits " + octal(result.open_bits) + " (want 000)"};
  }
  return {"unknown", "unknown"};
}

Words per_user_words(PerUserRule rule) {
  switch (rule) {
    case PerUserRule::Passed:
      return {"passed", "passes"};
    case PerUserRule::NotClean:
      return {"not_clean", "fails: not in clean form"};
    case PerUserRule::PieceCount:
      return {"piece_count", "fails: not six pieces as in /var/folders/A/B/T"};
    case PerUserRule::NotRooted:
      return {"not_rooted", "fails: does not begin with /var"};
    case PerUserRule::NotVar:
      return {"not_var", "fails: second piece is not \"var\""};
    case PerUserRule::NotFolders:
      return {"not_folders", "fails: third piece is not \"folders\""};
    case PerUserRule::FourthEmpty:
      return {"fourth_empty", "fails: fourth piece is empty"};
    case PerUserRule::FifthEmpty:
      return {"fifth_empty", "fails: fifth piece is empty"};
    case PerUserRule::NotT:
      return {"not_t", "fails: last piece is not \"T\""};
  }
  return {"unknown", "unknown"};
}

Words choice_words(FormChoice choice) {
  const std::string threshold = std::to_string(SHORT_FORM_THRESHOLD);
  switch (choice) {
    case FormChoice::LongShortEnough:
      return {"long_short_enough", "long (the long socket path is below " + threshold + " bytes)"};
    case FormChoice::LongTempNotPerUser:
      return {"long_temp_not_per_user", "long (the long socket path is " + threshold +
                                            " bytes or more, but the temporary directory is "
                                            "not per-user)"};
    case FormChoice::Short:
      return {"short", "short (the long socket path is " + threshold +
                           " bytes or more, and the temporary directory is per-user)"};
  }
  return {"unknown", "unknown"};
}

std::string_view var_state_name(TempVarState state) {
  switch (state) {
    case TempVarState::Unset:
      return "unset";
    case TempVarState::Empty:
      return "empty";
    case TempVarState::InvalidUtf8:
      return "not UTF-8";
    case TempVarState::Used:
      return "used";
    case TempVarState::NotReached:
      return "not reached";
  }
  return "unknown";
}

std::string_view temp_source_name(TempSource source) {
  return source == TempSource::Default ? std::string_view("default")
                                       : std::string_view(TEMP_VARS[static_cast<int>(source)]);
}

std::string_view home_variable_state(const Diagnosis& diagnosis) {
  if (!diagnosis.home_variable) return "unset";
  return diagnosis.home_variable->empty() ? "empty" : "set";
}

std::string_view step_name(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::None:
      return "none";
    case ConnectFailure::PathEmpty:
      return "path_empty";
    case ConnectFailure::PathHasNul:
      return "path_has_nul";
    case ConnectFailure::PathTooLong:
      return "path_too_long";
    case ConnectFailure::CreateSocket:
      return "socket";
    case ConnectFailure::NoSigpipe:
      return "setsockopt";
    case ConnectFailure::NonBlocking:
      return "fcntl_nonblock";
    case ConnectFailure::CloseOnExec:
      return "fcntl_cloexec";
    case ConnectFailure::WorkingDirectory:
      return "working_directory";
    case ConnectFailure::Connect:
      return "connect";
    case ConnectFailure::Register:
      return "register";
    case ConnectFailure::Wait:
      return "wait";
    case ConnectFailure::ReadSocketError:
      return "getsockopt";
    case ConnectFailure::SocketError:
      return "so_error";
  }
  return "unknown";
}

Words address_words(ConnectFailure problem, std::size_t length) {
  switch (problem) {
    case ConnectFailure::None:
      return {"ok", "ok"};
    case ConnectFailure::PathEmpty:
      return {"path_empty", "empty"};
    case ConnectFailure::PathHasNul:
      return {"path_has_nul", "holds a NUL byte"};
    default:
      return {"path_too_long",
              "too long by " + std::to_string(length - MAX_SOCKET_PATH_LEN) + " bytes"};
  }
}

Words connect_words(const Diagnosis& diagnosis) {
  const ConnectReport& c = diagnosis.connection;
  if (!c.attempted) return {"not_attempted", "not attempted (the relay stops before it)"};
  if (c.timed_out) return {"timed_out", "no outcome yet (the relay would go on waiting)"};
  switch (c.failure) {
    case ConnectFailure::None:
      return {"connected", "connected (closed at once, nothing sent)"};
    case ConnectFailure::PathEmpty:
    case ConnectFailure::PathHasNul:
    case ConnectFailure::PathTooLong:
      return {std::string(step_name(c.failure)), "not made: the socket path cannot be an address"};
    case ConnectFailure::Connect:
    case ConnectFailure::SocketError:
      if (c.error == ECONNREFUSED) return {"refused", "refused (nobody listens on the socket)"};
      if (c.error == ENOENT) return {"no_such_file", "no such file"};
      if (c.error == EACCES || c.error == EPERM) return {"permission_denied", "permission denied"};
      break;
    default:
      break;
  }
  return {"failed", "failed at " + std::string(step_name(c.failure)) +
                        (c.error != 0 ? std::string(": ") + std::strerror(c.error) : "")};
}

Words verdict_words(const Diagnosis& diagnosis) {
  if (diagnosis.would_connect()) return {"connects", "the relay would connect"};
  const std::string no = "the relay would not connect: ";
  const Discovery& d = diagnosis.discovery;
  if (!d.location.candidate) return {"no_home", no + "no home directory"};
  if (diagnosis.relay_stop) {
    const std::size_t i = *diagnosis.relay_stop;
    const PathCheck& check = d.checked.checks[i];
    return {"check_failed", no + "check " + std::to_string(i + 1) + " (" +
                                std::string(kind_name(check.kind)) + ") " +
                                check_words(check, diagnosis.results[i], d.user).text};
  }
  return {"connect_failed", no + "connection " + connect_words(diagnosis).text};
}

// Control bytes in a path would break the lines apart; they are shown as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view executable_words(ExecutableState state) {
  switch (state) {
    case ExecutableState::NotNamed:
      return "not named";
    case ExecutableState::NotAbsolute:
      return "not an absolute path";
    case ExecutableState::Missing:
      return "missing";
    case ExecutableState::NotRegularFile:
      return "not a regular file";
    case ExecutableState::NotExecutable:
      return "not executable";
    case ExecutableState::Ok:
      return "exists";
  }
  return "unknown";
}

std::string_view executable_code(ExecutableState state) {
  switch (state) {
    case ExecutableState::NotNamed:
      return "not_named";
    case ExecutableState::NotAbsolute:
      return "not_absolute";
    case ExecutableState::Missing:
      return "missing";
    case ExecutableState::NotRegularFile:
      return "not_regular_file";
    case ExecutableState::NotExecutable:
      return "not_executable";
    case ExecutableState::Ok:
      return "ok";
  }
  return "unknown";
}

// ----- Text

void line(std::string& out, const std::string& text) {
  out += text;
  out += '\n';
}

void temp_lines(std::string& out, const TempLocation& temp) {
  std::string skipped;
  for (int i = 0; i < 3; ++i) {
    if (temp.vars[i] == TempVarState::Used || temp.vars[i] == TempVarState::NotReached) continue;
    skipped += skipped.empty() ? "; " : ", ";
    skipped += std::string(TEMP_VARS[i]) + " " + std::string(var_state_name(temp.vars[i]));
  }
  const std::string from = temp.source == TempSource::Default
                               ? std::string("default")
                               : "from " + std::string(temp_source_name(temp.source));
  line(out, "temp: " + printable(temp.dir) + " (" + from + skipped + ")");
}

void home_lines(std::string& out, const Diagnosis& diagnosis) {
  const HomeLocation& home = diagnosis.discovery.location.home;
  std::string from;
  if (home.source == HomeSource::Environment) {
    from = "from HOME";
  } else if (home.home) {
    from = "from the account record; HOME " + std::string(home_variable_state(diagnosis));
  } else {
    from = "HOME " + std::string(home_variable_state(diagnosis)) + "; account record: " +
           (home.account.status != 0 ? std::string(std::strerror(home.account.status))
                                     : std::string("none for this uid"));
  }
  line(out,
       "home: " + (home.home ? printable(*home.home) : std::string("none")) + " (" + from + ")");
}

void manifest_lines(std::string& out, const Diagnosis& diagnosis) {
  if (!diagnosis.discovery.location.home.home) {
    line(out, "manifests: not looked for (no home directory)");
    return;
  }
  for (const ManifestReport& m : diagnosis.manifests) {
    const std::string head = "manifest " + m.browser + ": " + printable(m.file);
    if (!m.installed) {
      line(out, head + ": not installed");
      continue;
    }
    line(out, head);
    if (!m.read_error.empty()) {
      line(out, "  cannot be read: " + m.read_error);
      continue;
    }
    const ManifestContents& c = m.contents;
    if (!c.problem.empty()) {
      line(out, "  " + printable(c.problem));
      continue;
    }
    std::string name = c.name ? printable(*c.name) : std::string("(none)");
    if (!c.name || *c.name != HOST_NAME) name += " (want " + std::string(HOST_NAME) + ")";
    line(out, "  name: " + name);
    line(out, "  executable: " + (c.path ? printable(*c.path) : std::string("(none)")) + " (" +
                  std::string(executable_words(m.executable)) + ")");
    if (c.list_key.empty()) {
      line(out, "  " + m.expected_key + ": (none)");
      continue;
    }
    std::string allowed;
    for (const std::string& entry : c.allowed) {
      if (!allowed.empty()) allowed += ' ';
      allowed += printable(entry);
    }
    if (allowed.empty()) allowed = "(empty)";
    line(out, "  " + c.list_key + ": " + allowed);
  }
}

// ----- JSON

boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

boost::json::object check_object(const Diagnosis& diagnosis, std::size_t i) {
  const PathCheck& check = diagnosis.discovery.checked.checks[i];
  const CheckResult& result = diagnosis.results[i];
  const Words words = check_words(check, result, diagnosis.discovery.user);
  boost::json::object o;
  o["kind"] = kind_name(check.kind);
  o["path"] = check.path;
  o["result"] = words.code;
  o["text"] = words.text;
  if (result.outcome == CheckOutcome::LstatFailed) o["errno"] = result.error;
  if (result.outcome != CheckOutcome::LstatFailed && result.outcome != CheckOutcome::PathHasNul) {
    o["found_type"] = type_name(result.file_type);
    o["owner"] = result.owner;
    o["open_bits"] = octal(result.open_bits);
  }
  o["relay_stops_here"] = diagnosis.relay_stop == i;
  o["walked_by_relay"] = i < diagnosis.discovery.checked.results.size();
  return o;
}

boost::json::object manifest_object(const ManifestReport& m) {
  boost::json::object o;
  o["browser"] = m.browser;
  o["file"] = m.file;
  o["installed"] = m.installed;
  if (!m.installed) return o;
  if (!m.read_error.empty()) {
    o["error"] = m.read_error;
    return o;
  }
  const ManifestContents& c = m.contents;
  if (!c.problem.empty()) {
    o["error"] = c.problem;
    return o;
  }
  o["name"] = optional_text(c.name);
  o["name_matches"] = c.name && *c.name == HOST_NAME;
  o["type"] = optional_text(c.type);
  o["executable"] = optional_text(c.path);
  o["executable_state"] = executable_code(m.executable);
  o["list_key"] = c.list_key.empty() ? boost::json::value(nullptr) : boost::json::value(c.list_key);
  boost::json::array allowed;
  for (const std::string& entry : c.allowed) allowed.emplace_back(entry);
  o["allowed"] = std::move(allowed);
  return o;
}

}  // namespace

std::string render_text(const Diagnosis& diagnosis) {
  const Discovery& d = diagnosis.discovery;
  const CandidateLocation& location = d.location;
  std::string out;
  line(out, "halvora-relay-doctor");
  line(out, "digest: SHA-256 from " + std::string(digest_implementation()));
  home_lines(out, diagnosis);
  temp_lines(out, location.temp);
  if (location.candidate) {
    // The user is read only once a candidate exists, as in the relay.
    line(out, "user: uid " + std::to_string(d.user));
    const std::size_t n = location.long_socket_path.size();
    line(out, "long socket path: " + std::to_string(n) + " bytes (" +
                  (n < SHORT_FORM_THRESHOLD ? "below" : "not below") + " the " +
                  std::to_string(SHORT_FORM_THRESHOLD) + "-byte threshold)");
  }
  const std::string_view temp_root = strip_trailing_slashes(location.temp.dir);
  line(out, "per-user temp: \"" + printable(temp_root) + "\" " +
                per_user_words(location.per_user.rule).text +
                (location.per_user.private_prefix ? " (after /private)" : "") +
                (location.candidate && location.choice == FormChoice::LongShortEnough
                     ? " (not needed: the long path is short enough)"
                     : ""));
  if (location.candidate) {
    line(out, "form: " + choice_words(location.choice).text);
    const auto& checks = d.checked.checks;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      line(out, "check " + std::to_string(i + 1) + " " + std::string(kind_name(checks[i].kind)) +
                    " " + printable(checks[i].path) + ": " +
                    check_words(checks[i], diagnosis.results[i], d.user).text +
                    (diagnosis.relay_stop == i ? "  [the relay stops here]" : ""));
    }
    const std::size_t length = location.candidate->socket_path.size();
    line(out, "socket path: " + std::to_string(length) + " bytes (at most " +
                  std::to_string(MAX_SOCKET_PATH_LEN) + ", " +
                  std::to_string(MAX_SOCKET_PATH_LEN + 1) +
                  " with the NUL): " + address_words(diagnosis.address, length).text);
    line(out, "connect: " + connect_words(diagnosis).text);
  }
  line(out, "verdict: " + verdict_words(diagnosis).text);
  manifest_lines(out, diagnosis);
  return out;
}

std::string render_json(const Diagnosis& diagnosis) {
  const Discovery& d = diagnosis.discovery;
  const CandidateLocation& location = d.location;
  boost::json::object o;
  o["would_connect"] = diagnosis.would_connect();
  const Words verdict = verdict_words(diagnosis);
  o["verdict"] = verdict.code;
  o["verdict_text"] = verdict.text;
  o["digest"] = digest_implementation();

  boost::json::object home;
  home["source"] = location.home.source == HomeSource::Environment ? "HOME" : "account_record";
  home["HOME"] = home_variable_state(diagnosis);
  home["path"] = optional_text(location.home.home);
  if (location.home.source == HomeSource::AccountRecord) {
    home["account_status"] = location.home.account.status;
  }
  o["home"] = std::move(home);

  boost::json::object temp;
  temp["source"] = temp_source_name(location.temp.source);
  temp["dir"] = location.temp.dir;
  boost::json::object vars;
  for (int i = 0; i < 3; ++i) vars[TEMP_VARS[i]] = var_state_name(location.temp.vars[i]);
  temp["variables"] = std::move(vars);
  o["temp"] = std::move(temp);

  boost::json::object per_user;
  per_user["temp_root"] = strip_trailing_slashes(location.temp.dir);
  per_user["passed"] = location.per_user.passed();
  per_user["rule"] = per_user_words(location.per_user.rule).code;
  per_user["private_prefix"] = location.per_user.private_prefix;
  o["per_user_temp"] = std::move(per_user);

  if (location.candidate) {
    o["user"] = d.user;
    o["long_socket_path"] = location.long_socket_path;
    o["long_socket_path_length"] = location.long_socket_path.size();
    o["short_form_threshold"] = SHORT_FORM_THRESHOLD;
    o["form"] = location.candidate->temp_root ? "short" : "long";
    o["form_reason"] = choice_words(location.choice).code;
    boost::json::array checks;
    for (std::size_t i = 0; i < d.checked.checks.size(); ++i) {
      checks.push_back(check_object(diagnosis, i));
    }
    o["checks"] = std::move(checks);
    const std::size_t length = location.candidate->socket_path.size();
    o["socket_path"] = location.candidate->socket_path;
    o["socket_path_length"] = length;
    o["socket_path_limit"] = MAX_SOCKET_PATH_LEN + 1;
    o["address"] = address_words(diagnosis.address, length).code;
    boost::json::object connection;
    const Words words = connect_words(diagnosis);
    connection["outcome"] = words.code;
    connection["text"] = words.text;
    if (diagnosis.connection.attempted && !diagnosis.connection.timed_out) {
      connection["step"] = step_name(diagnosis.connection.failure);
      connection["errno"] = diagnosis.connection.error;
    }
    o["connection"] = std::move(connection);
  }

  boost::json::array manifests;
  for (const ManifestReport& m : diagnosis.manifests) manifests.push_back(manifest_object(m));
  o["manifests"] = std::move(manifests);
  return boost::json::serialize(o) + "\n";
}

}  // namespace halvora
