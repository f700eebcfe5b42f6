/*
 * Turns a Diagnosis into the ordered findings of a Report. Each finding carries a line of text and
 * a set of facts built side by side, with the wording looked up by enum value through row and its
 * placeholders filled by fill. Helpers return one finding or append several to a shared list, and
 * fault marks those that are a problem. The order of the list matters, because verdict_of takes
 * the first blocker in it as the cause and the fix of the whole report. The connection attempt
 * must already be stored in the diagnosis when build_report runs.
 */
#include "doctor/findings.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <cstring>

#include "endpoint/sha256.h"
#include "sandbox/sandbox.h"

namespace halvora {

namespace {

using namespace texts;

// Null keeps an absent value apart from an empty one: no text gives null, and "" gives an empty
// string.
boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

Finding info(std::string_view section, std::string label, std::string text) {
  Finding f;
  f.section = section;
  f.label = std::move(label);
  f.text = std::move(text);
  return f;
}

// Marks `f` as a fault of `level` with its one fix.
void fault(Finding& f, Level level, Cause cause, std::string fix) {
  // Level, cause and fix are set together, so a second call on the same finding replaces the first
  // as a whole.
  f.level = level;
  f.cause = cause;
  f.fix = std::move(fix);
}

// " (mode 0700, owner uid 1000)" after what a path's check found; nothing when it is not there.
std::string mode_and_owner(const PathFacts& facts) {
  if (!facts.exists) return "";
  return " (mode " + octal(facts.mode) + ", owner uid " + std::to_string(facts.owner) + ")";
}

// A variable that is set to nothing is kept apart from one that is not set at all, so that the
// report can say which of the two it was.
HomeVariable home_variable(const Diagnosis& diagnosis) {
  if (!diagnosis.home_variable) return HomeVariable::Unset;
  return diagnosis.home_variable->empty() ? HomeVariable::Empty : HomeVariable::Set;
}

// The source gives a first state, which a missing or relative home then overrides. With a home of
// "work" taken from the variable, the state ends as NotAbsolute while the source fact still says
// HOME. An empty home does not start with a slash either, so it also counts as NotAbsolute, not as
// None.
Finding home_finding(const Diagnosis& diagnosis) {
  const HomeLocation& home = diagnosis.discovery.location.home;
  const bool from_variable = home.source == HomeSource::Environment;
  HomeState state = from_variable ? HomeState::FromVariable : HomeState::FromAccount;
  if (!home.home) {
    state = HomeState::None;
  } else if (!home.home->starts_with('/')) {
    state = HomeState::NotAbsolute;
  }

  const std::string variable(row(HOME_VARIABLES, home_variable(diagnosis)).code);
  const Fixable<HomeState>& words = row(HOME_STATES, state);
  Finding f = info(
      "home", "home",
      fill(words.text,
           {{"home", printable(home.home.value_or(""))},
            {"variable", variable},
            {"source", from_variable ? "from HOME" : "account record"},
            {"status", home.account.status != 0 ? std::string(std::strerror(home.account.status))
                                                : std::string("none for this uid")}}));
  // A relative home is a warning while the relay connects from here, and the cause when not.
  if (state == HomeState::None) fault(f, Level::Blocker, Cause::Home, std::string(words.fix));
  if (state == HomeState::NotAbsolute) {
    fault(f, diagnosis.would_connect() ? Level::Warning : Level::Blocker, Cause::Home,
          std::string(words.fix));
  }
  f.facts["source"] = from_variable ? "HOME" : "account_record";
  f.facts["HOME"] = variable;
  f.facts["path"] = optional_text(home.home);
  f.facts["state"] = words.code;
  // The account lookup's status is reported only when the home did not come from the variable.
  if (!from_variable) f.facts["account_status"] = home.account.status;
  return f;
}

// Every variable goes into the facts with its code, but the text names only those whose state is
// marked as shown. With two shown, the bracket reads as the source's text, "; ", the first
// variable and its code, ", ", then the second; with none shown, it holds the source's text alone.
Finding temp_finding(const TempLocation& temp) {
  std::string skipped;
  boost::json::object variables;
  for (int i = 0; i < 3; ++i) {
    const TempVarRow& var = row(TEMP_VARS_STATES, temp.vars[i]);
    variables[TEMP_VARS[i]] = var.code;
    if (!var.shown) continue;
    skipped += skipped.empty() ? "; " : ", ";
    skipped += std::string(TEMP_VARS[i]) + " " + std::string(var.code);
  }
  const Phrased<TempSource>& source = row(TEMP_SOURCES, temp.source);
  Finding f =
      info("temp", "temp", printable(temp.dir) + " (" + std::string(source.text) + skipped + ")");
  f.facts["source"] = source.code;
  f.facts["dir"] = temp.dir;
  f.facts["variables"] = std::move(variables);
  return f;
}

Finding per_user_finding(const CandidateLocation& location) {
  // A view into the location's own string, not a copy, so it is usable only while the diagnosis
  // lives. The facts take the text over before this function returns.
  const std::string_view root = strip_trailing_slashes(location.temp.dir);
  const Phrased<PerUserRule>& rule = row(PER_USER_RULES, location.per_user.rule);
  // The rule's result is reported even when the long path was chosen for its length, and this note
  // then keeps a failed rule from reading as the problem. The candidate is tested as well because
  // build_report also calls this function when there is none.
  const bool unneeded = location.candidate && location.choice == FormChoice::LongShortEnough;
  Finding f = info("per_user_temp", "per-user temp",
                   "\"" + printable(root) + "\" " + std::string(rule.text) +
                       (location.per_user.private_prefix ? " (after /private)" : "") +
                       (unneeded ? " (not needed: the long path is short enough)" : ""));
  f.facts["temp_root"] = root;
  f.facts["passed"] = location.per_user.passed();
  f.facts["rule"] = rule.code;
  f.facts["private_prefix"] = location.per_user.private_prefix;
  return f;
}

// The location's form and the address, ahead of the checks: a socket path too long for the
// address is why the hub could not make its socket there either.
void location_findings(std::vector<Finding>& out, const Diagnosis& diagnosis) {
  const Discovery& d = diagnosis.discovery;
  const CandidateLocation& location = d.location;
  // Dereferenced without a test, so this function may be called only when the location has a
  // candidate. build_report checks that first.
  const SocketCandidate& candidate = *location.candidate;

  Finding user = info("user", "user", "uid " + std::to_string(d.user));
  user.facts["uid"] = d.user;
  out.push_back(std::move(user));

  // The long path is measured even when the short form was chosen, since its length is what the
  // threshold is compared with. A length equal to the threshold counts as not below it.
  const std::size_t n = location.long_socket_path.size();
  Finding long_path =
      info("long_socket_path", "long socket path",
           std::to_string(n) + " bytes (" + (n < SHORT_FORM_THRESHOLD ? "below" : "not below") +
               " the " + std::to_string(SHORT_FORM_THRESHOLD) + "-byte threshold)");
  long_path.facts["path"] = location.long_socket_path;
  long_path.facts["length"] = n;
  long_path.facts["threshold"] = SHORT_FORM_THRESHOLD;
  out.push_back(std::move(long_path));

  out.push_back(per_user_finding(location));

  const Phrased<FormChoice>& choice = row(FORM_CHOICES, location.choice);
  Finding form = info("form", "form",
                      fill(choice.text, {{"threshold", std::to_string(SHORT_FORM_THRESHOLD)}}));
  // A candidate with a temp_root is the short form. The address fix below is chosen by the same
  // test.
  form.facts["form"] = candidate.temp_root ? "short" : "long";
  form.facts["reason"] = choice.code;
  out.push_back(std::move(form));

  // The length is unsigned, so the subtraction is done only for a path above the maximum; a
  // shorter one would wrap round to a huge count. A path 3 bytes above the maximum gives 3, and
  // one that just fits gives 0.
  const std::size_t length = candidate.socket_path.size();
  const std::string over =
      counted(length > MAX_SOCKET_PATH_LEN ? length - MAX_SOCKET_PATH_LEN : 0, "byte");
  const ConnectFailureRow& address = row(CONNECT_FAILURES, diagnosis.address);
  Finding socket =
      info("socket_path", "socket path",
           std::to_string(length) + " bytes (at most " + std::to_string(MAX_SOCKET_PATH_LEN) +
               ", " + std::to_string(MAX_SOCKET_PATH_LEN + 1) +
               " with the NUL): " + fill(address.address_text, {{"over", over}}));
  if (diagnosis.address != ConnectFailure::None) {
    fault(socket, Level::Blocker, Cause::Address,
          fill(candidate.temp_root ? address.short_form_fix : address.long_form_fix,
               {{"over", over}}));
  }
  socket.facts["path"] = candidate.socket_path;
  socket.facts["length"] = length;
  // The limit counts the terminating NUL and the length does not, so the longest path that fits
  // has a length of limit - 1.
  socket.facts["limit"] = MAX_SOCKET_PATH_LEN + 1;
  socket.facts["address"] = address.address_code;
  out.push_back(std::move(socket));
}

Finding check_finding(const Diagnosis& diagnosis, std::size_t i) {
  // Three lists are joined by the index i. diagnose adds a result and an entry for each check in
  // the same order, so a change to one of those lists there has to keep the others in step.
  const PathCheck& check = diagnosis.discovery.checked.checks[i];
  const CheckResult& result = diagnosis.results[i];
  // A second look at the same path, taken after the relay's walk. If the entry changed in between,
  // the mode shown here can differ from the one the result was judged by.
  const PathFacts& seen = diagnosis.entries[i];
  const std::string_view kind = row(CHECK_KINDS, check.kind).code;
  const EntryRow& words = row(ENTRY_STATES, entry_state(result));
  const std::string user = std::to_string(diagnosis.discovery.user);

  Finding f =
      info("checks",
           "check " + std::to_string(i + 1) + " " + std::string(kind) + " " + printable(check.path),
           fill(words.text, {{"error", std::strerror(result.error)},
                             {"kind", std::string(kind)},
                             {"found", std::string(file_type_name(result.file_type))},
                             {"owner", std::to_string(result.owner)},
                             {"user", user},
                             {"bits", octal(result.open_bits, 3)}}));
  f.listed = true;
  // The entry's own mode and owner, as found now.
  f.text += mode_and_owner(seen);
  // An empty relay_stop equals no index, so no entry gets the note when the walk did not stop at a
  // fault.
  if (diagnosis.relay_stop == i) f.note = "  [the relay stops here]";
  if (!result.passed()) {
    const std::string_view fix =
        check.kind == CheckKind::Directory ? words.directory_fix : words.socket_fix;
    fault(f, Level::Blocker, Cause::Check,
          fill(fix, {{"path", shell_word(check.path)},
                     {"user", user},
                     {"dev_hub", diagnosis.dev_hub}}));
  }

  f.facts["kind"] = kind;
  f.facts["path"] = check.path;
  f.facts["result"] = words.code;
  if (result.outcome == CheckOutcome::LstatFailed) f.facts["errno"] = result.error;
  // Type, owner and open bits describe an entry that was really read. After a failed lstat the
  // facts give the errno instead, and for a path with a NUL in it they give neither.
  if (result.outcome != CheckOutcome::LstatFailed && result.outcome != CheckOutcome::PathHasNul) {
    f.facts["found_type"] = file_type_name(result.file_type);
    f.facts["owner"] = result.owner;
    f.facts["open_bits"] = octal(result.open_bits, 3);
  }
  if (seen.exists) f.facts["mode"] = octal(seen.mode);
  f.facts["relay_stops_here"] = diagnosis.relay_stop == i;
  // With four checks and a relay that stopped at the second, the walk left two results. Entries 0
  // and 1 are then marked as walked, entry 1 also as the stop, and entries 2 and 3 were checked by
  // the doctor alone.
  f.facts["walked_by_relay"] = i < diagnosis.discovery.checked.results.size();
  return f;
}

// Every ancestor goes into the JSON form; the text form names the ones to worry about, or says
// in one line that there are none.
void ancestor_findings(std::vector<Finding>& out, const Diagnosis& diagnosis) {
  const uid_t user = diagnosis.discovery.user;
  std::size_t warnings = 0;
  for (const PathFacts& a : diagnosis.ancestors) {
    const AncestorState state = judge_ancestor(a, user);
    const Fixable<AncestorState>& words = row(ANCESTOR_STATES, state);
    Finding f = info("ancestors", "ancestor " + printable(a.path),
                     fill(words.text, {{"owner", std::to_string(a.owner)},
                                       {"target", printable(a.link_target)}}));
    f.listed = true;
    f.in_text = is_warning(state);
    f.text += mode_and_owner(a);
    if (a.exists) {
      f.facts["mode"] = octal(a.mode);
      f.facts["owner"] = a.owner;
    }
    if (is_warning(state)) {
      ++warnings;
      // A warning needs no cause, because verdict_of takes the cause from blockers and merely
      // counts warnings.
      fault(f, Level::Warning, Cause::None, fill(words.fix, {{"path", shell_word(a.path)}}));
    }
    f.facts["path"] = a.path;
    f.facts["state"] = words.code;
    out.push_back(std::move(f));
  }
  // The summary stands in for the ancestors that were left out of the text. One warning is enough
  // to drop it, since its claim would then be untrue.
  if (warnings == 0) {
    out.push_back(info("", "ancestors",
                       counted(diagnosis.ancestors.size(), "directory", "directories") +
                           " above the checked ones, none that another user can change"));
  }
}

ConnectOutcome connect_outcome(const ConnectReport& c) {
  // These two tests have to come before the switch. A report that was not attempted or that timed
  // out still has the default failure None, which the switch would take for a connection.
  if (!c.attempted) return ConnectOutcome::NotAttempted;
  if (c.timed_out) return ConnectOutcome::TimedOut;
  switch (c.failure) {
    case ConnectFailure::None:
      return ConnectOutcome::Connected;
    // These failures concern the path itself, so they are told apart from those where the system
    // refused a connection.
    case ConnectFailure::PathEmpty:
    case ConnectFailure::PathHasNul:
    case ConnectFailure::PathTooLong:
      return ConnectOutcome::NoAddress;
    // The errno decides here. ECONNREFUSED on a Unix-domain socket means that the file is there
    // but nothing accepts on it. ENOENT can come up even though the checks passed, because the
    // file may go away between the check and the connection.
    case ConnectFailure::Connect:
    case ConnectFailure::SocketError:
      if (c.error == ECONNREFUSED) return ConnectOutcome::Refused;
      if (c.error == ENOENT) return ConnectOutcome::NoSuchFile;
      if (c.error == EACCES || c.error == EPERM) return ConnectOutcome::PermissionDenied;
      return ConnectOutcome::Failed;
    // Takes the remaining failures, such as Wait, which attempt_connection also records when the
    // attempt ends in an exception.
    default:
      return ConnectOutcome::Failed;
  }
}

// Who accepted: the checks made sure the socket is the user's, not who listens on it.
Finding hub_finding(const Diagnosis& diagnosis) {
  const PeerIdentity& peer = diagnosis.connection.peer;
  const uid_t user = diagnosis.discovery.user;
  // Known is tested before the uid is compared, because the uid of an unknown peer means nothing.
  // For the same reason the facts leave the uid out unless the peer is known.
  const PeerState state =
      !peer.known ? PeerState::Untold : (peer.uid == user ? PeerState::You : PeerState::Other);
  const Fixable<PeerState>& who = row(PEER_STATES, state);
  const std::string pid = peer.pid ? std::to_string(*peer.pid) : std::string("not told");
  const std::string uid = std::to_string(peer.uid);
  Finding hub = info("hub", "hub",
                     fill(who.text, {{"uid", uid},
                                     {"pid", pid},
                                     {"user", std::to_string(user)},
                                     {"error", std::strerror(peer.error)}}));
  // Another user behind the socket is a warning, so a successful connection does not become a
  // failed verdict through this finding.
  if (state == PeerState::Other) {
    fault(hub, Level::Warning, Cause::None, fill(who.fix, {{"uid", uid}, {"pid", pid}}));
  }
  hub.facts["state"] = who.code;
  if (peer.known) hub.facts["uid"] = peer.uid;
  if (peer.pid) hub.facts["pid"] = *peer.pid;
  return hub;
}

void connection_findings(std::vector<Finding>& out, const Diagnosis& diagnosis) {
  const ConnectReport& c = diagnosis.connection;
  const ConnectOutcome outcome = connect_outcome(c);
  const Fixable<ConnectOutcome>& words = row(CONNECT_OUTCOMES, outcome);
  const std::string_view step = row(CONNECT_FAILURES, c.failure).step;
  const std::string path = diagnosis.discovery.location.candidate->socket_path;
  // The bound is held in milliseconds and named in whole seconds, so 3000 is shown as 3. The error
  // text brings its own ": " and vanishes entirely when the errno is 0.
  Finding f = info(
      "connection", "connect",
      fill(words.text,
           {{"bound", std::to_string(c.bound.count() / 1000)},
            {"step", std::string(step)},
            {"error", c.error != 0 ? std::string(": ") + std::strerror(c.error) : std::string()}}));
  // The table decides which outcomes are faults: one whose fix is empty stays at the plain level.
  // A new outcome that should block therefore needs a fix in its row.
  if (!words.fix.empty()) {
    fault(f, Level::Blocker, Cause::Connection,
          fill(words.fix, {{"path", shell_word(path)}, {"dev_hub", diagnosis.dev_hub}}));
  }
  f.facts["outcome"] = words.code;
  // Without an attempt, or after a timeout, the failure and the errno are still defaults, so they
  // are left out and not shown as a success.
  if (c.attempted && !c.timed_out) {
    f.facts["step"] = step;
    f.facts["errno"] = c.error;
  }
  out.push_back(std::move(f));
  // The peer is filled in only once a socket was connected, so there is nobody to describe for the
  // other outcomes.
  if (outcome == ConnectOutcome::Connected) out.push_back(hub_finding(diagnosis));
}

// The installer's option that lists an extension of this family.
std::string install_option(BrowserFamily family) {
  return family == BrowserFamily::Chromium ? "--chrome-extension-id" : "--firefox-extension-id";
}

// The extensions a manifest lists, as the installer's options that list them again; the
// family's option with ID when it lists none the installer would take.
std::string listed_extensions(const ManifestReport& m) {
  const BrowserFamily family = family_of(m);
  std::string options;
  // Entries are carried over only from a list under the key this manifest is expected to use.
  // Under another key none is taken, and the result falls back to the placeholder ID.
  if (m.contents.list_key == m.expected_key) {
    for (const std::string& entry : m.contents.allowed) {
      const std::optional<ExtensionId> id = parse_extension_id(entry);
      // A Chromium-family manifest lists origins; a bare id there is not one a browser matches.
      if (!id || id->family != family || id->entry != entry) continue;
      // Each option starts with a space because installer_command appends this text directly to
      // its command. Two listed ids give the option twice, each time followed by its id.
      options.append(" ").append(install_option(family)).append(" ").append(shell_word(id->id));
    }
  }
  if (options.empty()) options.append(" ").append(install_option(family)).append(" ID");
  return options;
}

// The installer's command that writes the manifest `m` again where it is, for its browser and
// with `extensions`.
std::string installer_command(const Diagnosis& d, const ManifestReport& m,
                              const std::string& extensions) {
  // System-wide manifests need both sudo in front and --system behind the installer's name. The
  // later options do not depend on this, so the parts can be joined from left to right.
  const bool system = m.scope == ManifestScope::System;
  std::string command = (system ? "sudo " : "") + d.install_host + (system ? " --system" : "");
  if (m.scope == ManifestScope::Profile) {
    command += " --browser chromium --user-data-dir " + shell_word(m.root);
  } else {
    // The readers are names separated by spaces, and the first one stands for the manifest. For "a
    // b" the space is found at 1, which gives "a"; for a single name nothing is found and substr
    // takes the whole text.
    const std::string_view readers = m.readers;
    command += " --browser " + std::string(readers.substr(0, readers.find(' ')));
  }
  return command + extensions;
}

// The one fix of a fault of manifest `m`.
std::string manifest_fix(const ManifestFault& found, const ManifestReport& m, const Diagnosis& d) {
  const ManifestProblemRow& words = row(MANIFEST_PROBLEMS, found.problem);
  const Fixable<ExecutableState>& executable = row(EXECUTABLE_STATES, m.executable);
  // A manifest of the package is the package's to mend: writing it by hand would change a file
  // the package owns.
  const bool renamed = found.problem == ManifestProblem::NotRelay ||
                       found.problem == ManifestProblem::Malformed ||
                       (found.problem == ManifestProblem::Executable &&
                        m.executable != ExecutableState::NotExecutable);
  const std::string rewrite = installer_command(d, m, listed_extensions(m));
  // Leaves before any fix of the problem's own is built. A file that merely lacks its execute
  // permission is not covered by the test above, so it gets the ordinary fix even when its
  // manifest belongs to a package.
  if (renamed && m.package != PackageState::None) {
    return fill(row(PACKAGE_STATES, m.package).fix, {{"rewrite", rewrite}});
  }
  // The inner part of the fix, which depends on more than the kind of problem. It stays empty
  // unless the manifest is unreadable or its executable is at fault.
  std::string fix;
  if (found.problem == ManifestProblem::Unreadable) {
    const std::string sudo = m.others_own_it ? "sudo " : "";
    // A blocking directory means that the way to the file is closed, so the fix is then aimed at
    // that directory and not at the file.
    fix = m.blocking_dir.empty()
              ? fill(READABLE_FILE, {{"sudo", sudo}, {"file", shell_word(m.file)}})
              : fill(SEARCHABLE_DIRECTORY, {{"sudo", sudo}, {"dir", shell_word(m.blocking_dir)}});
  } else if (found.problem == ManifestProblem::Executable) {
    fix = fill(executable.fix,
               {{"path", shell_word(m.contents.path.value_or(""))}, {"rewrite", rewrite}});
  }
  return fill(
      words.fix,
      {{"file", shell_word(m.file)}, {"detail", found.detail}, {"fix", fix}, {"rewrite", rewrite}});
}

// One fault of a manifest, as the line below the manifest's own.
Finding manifest_line(const ManifestFault& found, const ManifestReport& m, const Diagnosis& d) {
  const ManifestProblemRow& words = row(MANIFEST_PROBLEMS, found.problem);
  const Fixable<ExecutableState>& executable = row(EXECUTABLE_STATES, m.executable);
  // An empty detail is worded as "(none)", so that the line still says that something is absent.
  const std::string detail = printable(found.detail.empty() ? "(none)" : found.detail);
  Finding f = info("", "  " + fill(words.member, {{"detail", detail}}),
                   fill(words.text, {{"detail", detail}, {"state", std::string(executable.text)}}));
  // In the verdict this line stands without the manifest's line above it, so about names the
  // browser, scope and file as well. The label starts with two spaces and substr(1) drops one of
  // them: "  name" becomes " name" after the colon, as in "FILE: name".
  f.about = "manifest " + m.browser + std::string(row(MANIFEST_SCOPES, m.scope).text) + " " +
            printable(m.file) + ":" + f.label.substr(1);
  fault(f, Level::Blocker, Cause::Manifest, manifest_fix(found, m, d));
  return f;
}

void manifest_findings(std::vector<Finding>& out, const ManifestReport& m, const Diagnosis& d) {
  const std::optional<ExtensionId>& extension = d.extension;
  const Phrased<ManifestScope>& scope = row(MANIFEST_SCOPES, m.scope);
  const Fixable<PackageState>& package = row(PACKAGE_STATES, m.package);
  Finding head =
      info("manifests", "manifest " + m.browser + std::string(scope.text),
           printable(m.file) + (m.installed ? "" : ": not installed") +
               (m.package != PackageState::None ? " (" + std::string(package.text) + ")" : ""));
  head.listed = true;
  head.facts["browser"] = m.browser;
  head.facts["scope"] = scope.code;
  head.facts["file"] = m.file;
  head.facts["installed"] = m.installed;
  if (m.installed) head.facts["package"] = package.code;
  boost::json::array faults;
  for (const ManifestFault& f : m.faults) {
    // Built with the same function as the text lines, so both forms use the same words. The
    // label's two leading spaces are cut off for the member, which turns "  name" into "name".
    const Finding line = manifest_line(f, m, d);
    faults.push_back({{"problem", row(MANIFEST_PROBLEMS, f.problem).code},
                      {"member", line.label.substr(2)},
                      {"text", line.text},
                      {"fix", line.fix}});
  }
  const ManifestContents& c = m.contents;
  if (m.installed) head.facts["faults"] = std::move(faults);
  // The members are given only for an installed manifest that was read and parsed. A read error
  // goes before a problem in the contents, and either one takes the place of the members, whose
  // values would mean nothing.
  if (!m.read_error.empty() || !c.problem.empty()) {
    head.facts["error"] = m.read_error.empty() ? c.problem : m.read_error;
  } else if (m.installed) {
    head.facts["name"] = optional_text(c.name);
    head.facts["name_matches"] = c.name == HOST_NAME;
    head.facts["type"] = optional_text(c.type);
    head.facts["executable"] = optional_text(c.path);
    head.facts["executable_state"] = row(EXECUTABLE_STATES, m.executable).code;
    head.facts["list_key"] =
        c.list_key.empty() ? boost::json::value(nullptr) : boost::json::value(c.list_key);
    boost::json::array allowed;
    for (const std::string& entry : c.allowed) allowed.emplace_back(entry);
    head.facts["allowed"] = std::move(allowed);
    // The version belongs to the relay that the manifest starts, so it is given only when that
    // executable is in order.
    if (m.executable == ExecutableState::Ok) {
      head.facts["relay_version"] = optional_text(m.relay_version);
      head.facts["relay_version_matches"] = m.relay_version == HALVORA_VERSION;
    }
    if (extension && family_of(m) == extension->family) {
      head.facts["allows_extension"] = allows_extension(m, *extension);
    }
  }
  // The heading goes out before the lines that belong under it, and head has been moved from after
  // this, so the code below works from m and c.
  out.push_back(std::move(head));
  if (!m.installed) return;

  // The lines below the manifest's own: what it says that is right, then each fault.
  const auto has = [&](ManifestProblem p) {
    return std::find_if(m.faults.begin(), m.faults.end(),
                        [&](const ManifestFault& f) { return f.problem == p; }) != m.faults.end();
  };
  // The fault list is what guards the dereferences below: the name is read only without WrongName,
  // and the path and the relay version only without Executable and NotRelay. Whatever fills the
  // faults must therefore record one of these whenever the matching value is absent.
  if (!has(ManifestProblem::Unreadable) && !has(ManifestProblem::Malformed)) {
    if (!has(ManifestProblem::WrongName)) out.push_back(info("", "  name", printable(*c.name)));
    if (!has(ManifestProblem::Executable) && !has(ManifestProblem::NotRelay)) {
      out.push_back(info("", "  executable", printable(*c.path) + " (exists)"));
      // Which relay a browser starts, as a support request needs it: read from its file.
      Finding version = info("", "  relay version", printable(*m.relay_version));
      // Another version is a warning and is not added to the manifest's faults, so browser_finding
      // still counts this manifest as able to start the relay. The version macro has to be a
      // string literal, since it is joined to the text around it at compile time.
      if (*m.relay_version != HALVORA_VERSION) {
        version.text += " (this doctor is " HALVORA_VERSION ")";
        fault(version, Level::Warning, Cause::None,
              "check with the doctor of relay " + printable(*m.relay_version) +
                  ", or point the manifest at the relay of this one: " +
                  installer_command(d, m, listed_extensions(m)));
      }
      out.push_back(std::move(version));
    }
    if (!has(ManifestProblem::NoList) && !has(ManifestProblem::EmptyList)) {
      std::string allowed;
      for (const std::string& entry : c.allowed) {
        allowed += (allowed.empty() ? "" : " ") + printable(entry);
      }
      out.push_back(info("", "  " + c.list_key, allowed));
    }
  }
  // Every fault becomes a blocker of its own, placed after the lines that are right. The first
  // fault of the first faulty manifest can thus become the verdict.
  for (const ManifestFault& f : m.faults) out.push_back(manifest_line(f, m, d));
  if (extension && family_of(m) == extension->family) {
    // A "no" here is not marked as a fault. browser_findings judges the refusals of all manifests
    // together, so that the extension gets one finding with one fix.
    out.push_back(info("", "  allows " + printable(extension->entry),
                       allows_extension(m, *extension) ? "yes" : "no"));
  }
}

// The installer's command that lists an extension.
std::string install_option(const ExtensionId& extension) {
  return install_option(extension.family);
}
std::string install_command(const Diagnosis& d, const ExtensionId& extension) {
  return d.install_host + " " + install_option(extension) + " " + shell_word(extension.id);
}

// "Chromium (system-wide)": a manifest's browser as the lines name it.
std::string browser_of(const ManifestReport& m) {
  return m.browser + std::string(row(MANIFEST_SCOPES, m.scope).text);
}

// Which browsers can start the relay, and which ones this user has that cannot, each with its
// fix; with --extension, the browsers of its family alone.
Finding browser_finding(const Diagnosis& d) {
  const auto sound = [](const ManifestReport& m) { return m.installed && m.faults.empty(); };
  const auto wanted = [&](BrowserFamily family) {
    return !d.extension || d.extension->family == family;
  };
  std::string can, cannot, fixes;
  boost::json::array can_start, cannot_start;
  for (const BrowserPresence& b : d.browsers) {
    if (!wanted(b.family)) continue;
    // One sound manifest is enough, even beside a faulty one that the same browser reads. The
    // faulty one matters only if none is sound, and then the first one found gives the reason and
    // the fix.
    const ManifestReport* faulty = nullptr;
    bool starts = false;
    for (const ManifestReport& m : d.manifests) {
      if (!read_by(m, b.key)) continue;
      starts = starts || sound(m);
      if (m.installed && !m.faults.empty() && faulty == nullptr) faulty = &m;
    }
    // Comes before the test for presence, so a browser with a sound manifest is named even when it
    // was not found on this system. A browser that cannot start the relay is named only if it is
    // present.
    if (starts) {
      can += (can.empty() ? "" : ", ") + std::string(b.name);
      can_start.emplace_back(b.key);
      continue;
    }
    if (!b.present) continue;
    const std::string reason = faulty ? "its manifest " + printable(faulty->file) + " has a fault"
                                      : std::string("no manifest");
    std::string fix;
    if (faulty) {
      // Only the first fault is mended here; the manifest's own lines give the fix for each.
      // front() is valid because faulty is set only for a manifest that has faults.
      fix = manifest_fix(faulty->faults.front(), *faulty, d);
    } else {
      const std::string id = d.extension ? shell_word(d.extension->id) : std::string("ID");
      fix = d.install_host + " --browser " + std::string(b.key) + " " + install_option(b.family) +
            " " + id;
    }
    cannot += (cannot.empty() ? "" : ", ") + std::string(b.name) + " (" + reason + ")";
    fixes += (fixes.empty() ? "" : "; ") + std::string("for ") + std::string(b.name) + ": " + fix;
    // Boost.JSON reads a braced list of pairs that each begin with a string as an object, so this
    // adds one object with three members and not a nested array.
    cannot_start.push_back(
        {{"browser", b.key}, {"reason", faulty ? "manifest_fault" : "no_manifest"}, {"fix", fix}});
  }
  // A profile's manifest starts the relay for whichever browser was given that profile.
  for (const ManifestReport& m : d.manifests) {
    if (m.scope == ManifestScope::Profile && sound(m) && wanted(BrowserFamily::Chromium)) {
      can += (can.empty() ? "" : ", ") + m.browser;
      can_start.emplace_back("profile");
    }
  }
  Finding f = info("browsers", "browsers",
                   (can.empty() ? "none can start the relay" : "can start the relay: " + can) +
                       (cannot.empty() ? "" : "; installed, cannot: " + cannot));
  // One present browser without a way to start the relay makes this a blocker, even when others
  // can. With A in order and B lacking a manifest, the text reads "can start the relay: A;
  // installed, cannot: B (no manifest)".
  if (!cannot.empty()) fault(f, Level::Blocker, Cause::Browser, fixes);
  f.facts["can_start"] = std::move(can_start);
  f.facts["cannot_start"] = std::move(cannot_start);
  return f;
}

// Whether any browser can start the relay at all, and with --extension, whether every manifest
// of the extension's browsers lets it: a browser that finds no manifest, or one that does not
// list the extension, says only that the host was not found or is forbidden.
void browser_findings(std::vector<Finding>& out, const Diagnosis& diagnosis) {
  const std::optional<ExtensionId>& extension = diagnosis.extension;
  const auto installed = [](const ManifestReport& m) { return m.installed; };
  // Also true for an empty list of manifests. The single finding made here replaces both the
  // browser and the extension findings, and it has the section "browsers" so that verdict_of
  // treats it like the usual one.
  if (std::none_of(diagnosis.manifests.begin(), diagnosis.manifests.end(), installed)) {
    Finding none = info("browsers", "manifests",
                        "none installed, so no browser can start the relay (it reports that the "
                        "native messaging host is not found)");
    std::string present;
    for (const BrowserPresence& b : diagnosis.browsers) {
      if (b.present && (!extension || extension->family == b.family)) {
        present += (present.empty() ? "" : ", ") + std::string(b.name);
      }
    }
    if (!present.empty()) none.text += "; installed, cannot: " + present;
    const std::string install =
        extension ? install_command(diagnosis, *extension)
                  : fill(INSTALL_HOST, {{"install_host", diagnosis.install_host}});
    fault(none, Level::Blocker, Cause::NoManifest, "install one: " + install + " (see its --help)");
    none.facts["installed"] = 0;
    out.push_back(std::move(none));
    return;
  }
  out.push_back(browser_finding(diagnosis));
  if (!extension) return;

  const std::string_view family = row(BROWSER_FAMILIES, extension->family).text;
  std::string allowing, refusing;
  boost::json::array allowed_by, refused_by;
  for (const ManifestReport& m : diagnosis.manifests) {
    // Manifests of the other family say nothing about this extension, so they count neither as
    // allowing nor as refusing it.
    if (!m.installed || family_of(m) != extension->family) continue;
    const bool allows = allows_extension(m, *extension);
    // The names for the text and the files for the facts are chosen by the same answer, so each
    // manifest lands on the same side in both.
    std::string& names = allows ? allowing : refusing;
    names += (names.empty() ? "" : ", ") + browser_of(m);
    (allows ? allowed_by : refused_by).emplace_back(m.file);
  }
  Finding f = info("extension", "extension " + printable(extension->entry), "");
  const std::string install = install_command(diagnosis, *extension);
  // One refusal outweighs any number of manifests that allow the extension. If A lists it and B
  // does not, the finding is a blocker that names B alone, while the facts still show both. With
  // neither kind, no installed manifest belongs to the extension's family.
  if (allowing.empty() && refusing.empty()) {
    f.text = "no " + std::string(family) + " browser has a manifest, so none can start the relay";
    fault(f, Level::Blocker, Cause::NotAllowed, "install one: " + install + " (see its --help)");
  } else if (!refusing.empty()) {
    f.text = "not allowed by the manifest of " + refusing;
    fault(f, Level::Blocker, Cause::NotAllowed,
          "list it in each: " + install + " (with " + install_option(*extension) +
              " for every other one to keep; --system for a system-wide manifest)");
  } else {
    f.text = "allowed by the manifest of " + allowing;
  }
  f.facts["id"] = extension->entry;
  f.facts["family"] = row(BROWSER_FAMILIES, extension->family).code;
  f.facts["allowed_by"] = std::move(allowed_by);
  f.facts["not_allowed_by"] = std::move(refused_by);
  f.facts["passed"] = f.level != Level::Blocker;
  out.push_back(std::move(f));
}

Finding verdict_of(const Diagnosis& diagnosis, const std::vector<Finding>& findings) {
  // Points into the findings, so the list must not change while the verdict is being made. The
  // verdict is returned and kept apart from the list, not appended to it.
  const Finding* first = nullptr;
  std::size_t blockers = 0, warnings = 0;
  for (const Finding& f : findings) {
    // The counter is raised only for a blocker, because && stops before it otherwise. It reads 0
    // just once, at the first blocker, so later ones are counted without replacing it.
    if (f.level == Level::Blocker && blockers++ == 0) first = &f;
    if (f.level == Level::Warning) ++warnings;
  }
  const Phrased<Cause>& cause = row(CAUSES, first ? first->cause : Cause::None);
  std::string text(cause.text);
  if (first) text += (first->about.empty() ? first->label : first->about) + ": " + first->text;
  // The first blocker is already in the text, so it is not counted again. Three blockers and one
  // warning give two more problems and one warning; a single blocker without warnings adds
  // nothing.
  std::string more;
  if (blockers > 1) more = counted(blockers - 1, "more problem");
  if (warnings > 0) more += (more.empty() ? "" : " and ") + counted(warnings, "warning");
  if (!more.empty()) text += " (" + more + " above)";
  // Which browsers can start the relay, whatever comes first.
  for (const Finding& f : findings) {
    // Skipped when the browser finding is itself the first blocker, since its text is then already
    // in the verdict.
    if (f.section == "browsers" && &f != first) text += "; " + f.label + ": " + f.text;
  }
  Finding verdict = info("", "verdict", text);
  if (first) fault(verdict, Level::Blocker, first->cause, first->fix);
  verdict.facts["version"] = HALVORA_VERSION;
  verdict.facts["digest"] = digest_implementation();
  verdict.facts["sandbox"] = sandbox_implementation();
  verdict.facts["would_connect"] = diagnosis.would_connect();
  verdict.facts["verdict"] = cause.code;
  verdict.facts["verdict_text"] = text;
  if (first) verdict.facts["fix"] = first->fix;
  // Counts every blocker including the first, so with three blockers this is 3 where the text
  // speaks of two more.
  verdict.facts["problems"] = blockers;
  verdict.facts["warnings"] = warnings;
  return verdict;
}

}  // namespace

Report build_report(const Diagnosis& diagnosis) {
  const CandidateLocation& location = diagnosis.discovery.location;
  Report report;
  std::vector<Finding>& out = report.findings;
  // Which code computes the short form's digest: the relay's, linked into the doctor too. The
  // JSON form has it beside the version.
  out.push_back(info("", "digest", "SHA-256 from " + std::string(digest_implementation())));
  // How the relay of this build confines itself once connected (the doctor itself does not).
  const std::string sandbox(sandbox_implementation());
  out.push_back(info("", "sandbox",
                     sandbox == "off" ? "off: this build does not confine the relay"
                                      : "once connected, the relay confines itself: " + sandbox));
  out.push_back(home_finding(diagnosis));
  out.push_back(temp_finding(location.temp));
  if (location.candidate) {
    // The user is read only once a candidate exists, as in the relay.
    location_findings(out, diagnosis);
    // The address comes before the checks and the checks before the connection, so the verdict
    // names the earliest cause. A socket that failed its check is then named ahead of a connection
    // that could not be made because of it.
    for (std::size_t i = 0; i < diagnosis.results.size(); ++i) {
      out.push_back(check_finding(diagnosis, i));
    }
    ancestor_findings(out, diagnosis);
    connection_findings(out, diagnosis);
  } else {
    // Without a candidate there is no path to check and nothing to connect to, so the per-user
    // rule is all that can be told. The manifests below do not depend on the socket and are
    // reported either way.
    out.push_back(per_user_finding(location));
  }
  for (const ManifestReport& m : diagnosis.manifests) {
    manifest_findings(out, m, diagnosis);
  }
  browser_findings(out, diagnosis);
  // Has to come last, since it reads all the findings, those about the browsers included.
  report.verdict = verdict_of(diagnosis, out);
  // Warnings do not count against this: a report with two warnings and no blocker is still all
  // clear.
  report.all_clear = report.verdict.level != Level::Blocker;
  return report;
}

}  // namespace halvora
