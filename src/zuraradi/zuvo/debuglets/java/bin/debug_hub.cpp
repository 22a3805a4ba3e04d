// debug_hub: the user's side of a debugger hub directory (scripts/debug runs it). It sets, lists
// and deletes breakpoints and log points in the directory's "active" list and prints a
// breakpoint's last update from "updates" as text. It writes and reads the agent's own record
// files (the serialised v2 breakpoint, through the agent's converters) and refuses a directory the
// agent would refuse.
//
//   debug_hub HUB set PATH:LINE [--id=ID] [--condition=EXPR] [--expression=EXPR]...
//                              [--log=FORMAT] [--log_level=info|warning|error]
//   debug_hub HUB list
//   debug_hub HUB delete ID
//   debug_hub HUB show ID
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_file.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/schema/breakpoint_v2.msg.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace {

namespace v2 = vornel::zuraradi::vesprdebugger::v2;
using zuraradi::zuvo::BreakpointBuilder;
using zuraradi::zuvo::BreakpointModel;

constexpr const char* kSubdirectories[] = {"active", "updates", "canary"};
constexpr char kSuffix[] = ".v2proto";
// Levels of members shown below a variable; deeper ones are counted in a note. The snapshot may
// hold more (a long linked list, an object that refers to itself).
constexpr int kShownMemberLevels = 3;

int Usage() {
  std::cerr << "usage: debug_hub HUB set PATH:LINE [--id=ID] [--condition=EXPR] "
               "[--expression=EXPR]... [--log=FORMAT] [--log_level=info|warning|error]\n"
               "       debug_hub HUB list\n"
               "       debug_hub HUB delete ID\n"
               "       debug_hub HUB show ID\n";
  return 2;
}

// `text` as one file name component, as the agent writes ids: letters, digits, '-' and '_' as
// they are, every other byte as %XX.
std::string FileName(const std::string& text) {
  std::string name;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_') {
      name.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02X", c);
      name += escaped;
    }
  }
  return name;
}

// Empty when `path` is a directory of this process's user that only it can write; otherwise the
// agent's text for why it refuses it.
std::string CheckDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "Hub directory " + path + " is not a directory";
  }
  if (st.st_uid != geteuid()) {
    return "Hub directory " + path + " refused: it belongs to user " + std::to_string(st.st_uid) +
           ", not to this process's user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "Hub directory " + path +
           " refused: it is writable by its group or by others, who could plant breakpoints that "
           "run code in the application; only its owner may write it (chmod go-w)";
  }
  return "";
}

// Checks the hub and its subdirectories as the agent does, making the missing subdirectories.
std::string CheckHub(const std::string& hub) {
  std::string problem = CheckDirectory(hub);
  if (!problem.empty()) return problem;
  for (const char* name : kSubdirectories) {
    const std::string sub = hub + "/" + name;
    struct stat st;
    if (lstat(sub.c_str(), &st) != 0 && errno == ENOENT) mkdir(sub.c_str(), 0700);
    problem = CheckDirectory(sub);
    if (!problem.empty()) return problem;
  }
  return "";
}

// Reads a file of the hub as the agent reads a breakpoint file: a symbolic link, a FIFO (whose
// open would wait for a writer), a directory or a file that others may write is refused, and
// `reason` (when given) says why; false too when it cannot be read.
bool ReadFile(const std::string& path, std::string* out, std::string* reason = nullptr) {
  zuraradi::zuvo::BreakpointFileRead read = zuraradi::zuvo::ReadBreakpointFile(path, geteuid());
  if (read.outcome != zuraradi::zuvo::BreakpointFileRead::Outcome::kRead) {
    if (reason != nullptr) *reason = read.reason;
    return false;
  }
  out->swap(read.contents);
  return true;
}

// Writes `data` under a dotted temporary name and moves it into place as `name`, which must not
// exist yet (errno EEXIST when it does): readers see the whole file or none.
bool WriteNewFile(const std::string& directory, const std::string& name, const std::string& data) {
  std::string temporary = directory + "/.debug_hub.XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = close(fd) == 0 && ok;
  ok = ok && link(temporary.c_str(), (directory + "/" + name).c_str()) == 0;
  const int error = errno;
  unlink(temporary.c_str());
  errno = error;
  return ok;
}

// The agent's text of a status: "$N" replaced by the Nth parameter, "$$" by "$".
std::string FormatText(const v2::FormatMessage& message) {
  const std::string& format = message.format();
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '$' && i + 1 < format.size()) {
      if (format[i + 1] == '$') {
        text.push_back('$');
        ++i;
        continue;
      }
      if (isdigit(static_cast<unsigned char>(format[i + 1]))) {
        const int n = format[i + 1] - '0';
        if (n < message.parameters_size()) text += message.parameters(n);
        ++i;
        continue;
      }
    }
    text.push_back(format[i]);
  }
  return text;
}

// One variable per line after `indent` and `label`, its members below it, indented further.
void PrintVariable(const v2::Breakpoint& update, const v2::Variable& variable,
                   const std::string& indent, const std::string& label, int depth) {
  const v2::Variable* shown = &variable;
  if (variable.has_var_table_index()) {
    const int index = variable.var_table_index().value();
    if (index >= 0 && index < update.variable_table_size()) shown = &update.variable_table(index);
  }
  std::cout << indent << label << variable.name();
  if (!shown->value().empty()) std::cout << " = " << shown->value();
  if (!shown->type().empty()) std::cout << " (" << shown->type() << ")";
  if (shown->has_status() && !shown->status().description().format().empty()) {
    std::cout << (shown->status().is_error() ? " error: " : " : ")
              << FormatText(shown->status().description());
  }
  std::cout << "\n";
  if (depth >= kShownMemberLevels) {
    if (shown->members_size() > 0) {
      std::cout << indent << "  ... " << shown->members_size()
                << (shown->members_size() == 1 ? " member" : " members")
                << " not shown; use an expression to see them\n";
    }
    return;
  }
  for (int i = 0; i < shown->members_size(); ++i) {
    PrintVariable(update, shown->members(i), indent + "  ", "", depth + 1);
  }
}

std::string Where(const v2::Breakpoint& b) {
  if (!b.has_location()) return "(no location)";
  return b.location().path() + ":" + std::to_string(b.location().line());
}

// The names of the active list's breakpoint files, in name order.
std::vector<std::string> ActiveNames(const std::string& hub) {
  std::vector<std::string> names;
  if (DIR* d = opendir((hub + "/active").c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] != '.' && name.size() > strlen(kSuffix) &&
          name.compare(name.size() - strlen(kSuffix), std::string::npos, kSuffix) == 0) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The path of the active file that defines breakpoint `id` (the file named after it, or any other
// whose breakpoint carries that id), or "" when it is not active.
std::string ActiveFileOf(const std::string& hub, const std::string& id) {
  const std::string own = hub + "/active/" + FileName(id) + kSuffix;
  struct stat status;
  if (lstat(own.c_str(), &status) == 0) return own;
  for (const std::string& name : ActiveNames(hub)) {
    std::string data;
    v2::Breakpoint b;
    const std::string path = hub + "/active/" + name;
    if (ReadFile(path, &data) && b.ParseFromString(data) && b.id() == id) return path;
  }
  return "";
}

int Set(const std::string& hub, int argc, char** argv) {
  if (argc < 1) return Usage();
  const std::string where = argv[0];
  const size_t colon = where.rfind(':');
  char* end = nullptr;
  const long line = colon == std::string::npos ? 0 : strtol(where.c_str() + colon + 1, &end, 10);
  // The breakpoint holds a 32-bit line: a larger number would be stored cut to another line.
  if (colon == std::string::npos || colon == 0 || end == nullptr || *end != '\0' || line <= 0 ||
      line > INT32_MAX) {
    std::cerr << "debug_hub: expected PATH:LINE, got " << where << "\n";
    return 2;
  }
  BreakpointBuilder builder;
  std::string id = "bp-" + std::to_string(time(nullptr)) + "-" + std::to_string(getpid());
  std::vector<std::string> expressions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string* out) {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return false;
      *out = arg.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("id", &v)) {
      if (v.empty()) {
        std::cerr << "debug_hub: --id= needs an id\n";
        return Usage();
      }
      id = v;
    } else if (value("condition", &v)) {
      builder.set_condition(v);
    } else if (value("expression", &v)) {
      expressions.push_back(v);
    } else if (value("log", &v)) {
      builder.set_action(BreakpointModel::Action::kLog).set_log_message_format(v);
    } else if (value("log_level", &v)) {
      if (v == "info") {
        builder.set_log_level(BreakpointModel::LogLevel::kInfo);
      } else if (v == "warning") {
        builder.set_log_level(BreakpointModel::LogLevel::kWarning);
      } else if (v == "error") {
        builder.set_log_level(BreakpointModel::LogLevel::kError);
      } else {
        std::cerr << "debug_hub: --log_level is info, warning or error, not \"" << v << "\"\n";
        return Usage();
      }
    } else {
      std::cerr << "debug_hub: unknown option " << arg << "\n";
      return Usage();
    }
  }
  // The agent knows breakpoints by id: a new definition under an active id would not replace the
  // one it has set.
  const std::string active_file = ActiveFileOf(hub, id);
  if (!active_file.empty()) {
    std::cerr << "debug_hub: breakpoint " << id << " is already active (" << active_file
              << "); delete it first\n";
    return 1;
  }
  builder.set_id(id).set_location(where.substr(0, colon), static_cast<int32_t>(line));
  builder.set_expressions(expressions);
  const zuraradi::zuvo::SerializedBreakpoint serialized =
      zuraradi::zuvo::BreakpointToSerializedProto(*builder.build());
  if (!WriteNewFile(hub + "/active", FileName(id) + kSuffix, serialized.data)) {
    if (errno == EEXIST) {  // set meanwhile
      std::cerr << "debug_hub: breakpoint " << id << " is already active; delete it first\n";
    } else {
      std::cerr << "debug_hub: cannot write into " << hub << "/active: " << strerror(errno)
                << "\n";
    }
    return 1;
  }
  // An update of an earlier breakpoint of the same id would be taken for this one's.
  unlink((hub + "/updates/" + FileName(id) + kSuffix).c_str());
  std::cout << "set " << id << " at " << where << "\n";
  return 0;
}

enum class UpdateRead { kRead, kNone, kUnreadable };

// Reads the last update of breakpoint `id`: none when there is no update file, unreadable when
// there is one that cannot be read (`reason` says why) or does not parse.
UpdateRead ReadUpdate(const std::string& hub, const std::string& id, v2::Breakpoint* update,
                      std::string* reason = nullptr) {
  const std::string path = hub + "/updates/" + FileName(id) + kSuffix;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) return UpdateRead::kNone;
  std::string data;
  if (!ReadFile(path, &data, reason) || !update->ParseFromString(data)) {
    return UpdateRead::kUnreadable;
  }
  return UpdateRead::kRead;
}

int List(const std::string& hub) {
  for (const std::string& name : ActiveNames(hub)) {
    std::string data;
    v2::Breakpoint b;
    std::string reason;
    if (!ReadFile(hub + "/active/" + name, &data, &reason) || !b.ParseFromString(data)) {
      std::cout << name << (reason.empty() ? ": unreadable" : ": unreadable: " + reason) << "\n";
      continue;
    }
    std::cout << b.id() << " " << Where(b)
              << (b.action() == v2::Breakpoint_LOG ? " log \"" + b.log_message_format() + "\""
                                                          : std::string(" capture"));
    if (!b.condition().empty()) std::cout << " if " << b.condition();
    for (int i = 0; i < b.expressions_size(); ++i) std::cout << " [" << b.expressions(i) << "]";
    v2::Breakpoint update;
    switch (ReadUpdate(hub, b.id(), &update)) {
      case UpdateRead::kRead:
        std::cout << (update.is_final_state() ? " (final update)" : " (updated)");
        break;
      case UpdateRead::kUnreadable:
        std::cout << " (unreadable update)";
        break;
      case UpdateRead::kNone:
        break;
    }
    std::cout << "\n";
  }
  return 0;
}

int Delete(const std::string& hub, const std::string& id) {
  const std::string file = hub + "/active/" + FileName(id) + kSuffix;
  if (unlink(file.c_str()) != 0) {
    const int error = errno;
    struct stat st;
    // A read-only hub refuses the removal of a file that is not there too.
    if (error == ENOENT || (lstat(file.c_str(), &st) != 0 && errno == ENOENT)) {
      std::cerr << "debug_hub: no active breakpoint " << id << "\n";
    } else {  // the breakpoint stays active
      std::cerr << "debug_hub: cannot delete breakpoint " << id << " from " << hub
                << "/active: " << strerror(error) << "\n";
    }
    return 1;
  }
  std::cout << "deleted " << id << "\n";
  return 0;
}

int Show(const std::string& hub, const std::string& id) {
  v2::Breakpoint update;
  std::string reason;
  switch (ReadUpdate(hub, id, &update, &reason)) {
    case UpdateRead::kNone:
      // An ID nobody set (a typo) would otherwise read as one whose update is still to come.
      if (access((hub + "/active/" + FileName(id) + kSuffix).c_str(), F_OK) != 0) {
        std::cerr << "debug_hub: no breakpoint " << id << " is active or has an update\n";
        return 1;
      }
      std::cout << id << ": no update yet\n";
      return 1;
    case UpdateRead::kUnreadable:
      std::cout << id << ": the update in " << hub << "/updates/" << FileName(id) << kSuffix
                << " is unreadable: "
                << (reason.empty() ? "it is not a breakpoint message" : reason) << "\n";
      return 1;
    case UpdateRead::kRead:
      break;
  }
  std::cout << "breakpoint " << update.id() << " at " << Where(update)
            << (update.is_final_state() ? " (final)" : " (not final)") << "\n";
  if (update.has_status() && !update.status().description().format().empty()) {
    std::cout << (update.status().is_error() ? "error: " : "status: ")
              << FormatText(update.status().description()) << "\n";
  }
  if (update.evaluated_expressions_size() > 0) {
    std::cout << "expressions:\n";
    for (int i = 0; i < update.evaluated_expressions_size(); ++i) {
      PrintVariable(update, update.evaluated_expressions(i), "  ", "", 0);
    }
  }
  if (update.stack_frames_size() > 0) std::cout << "stack:\n";
  for (int i = 0; i < update.stack_frames_size(); ++i) {
    const v2::StackFrame& frame = update.stack_frames(i);
    std::cout << "  #" << i << " " << frame.function();
    if (frame.has_location()) {
      std::cout << " at " << frame.location().path() << ":" << frame.location().line();
    }
    std::cout << "\n";
    for (int j = 0; j < frame.arguments_size(); ++j) {
      PrintVariable(update, frame.arguments(j), "      ", "argument ", 0);
    }
    for (int j = 0; j < frame.locals_size(); ++j) {
      PrintVariable(update, frame.locals(j), "      ", "local ", 0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string hub = argv[1];
  if (hub.empty()) return Usage();
  if (hub[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return 1;
    hub = std::string(cwd) + "/" + hub;
  }
  const std::string problem = CheckHub(hub);
  if (!problem.empty()) {
    std::cerr << problem << "\n";
    return 1;
  }
  const std::string command = argv[2];
  if (command == "set") return Set(hub, argc - 3, argv + 3);
  if (command == "list" && argc == 3) return List(hub);
  if (command == "delete" && argc == 4) return Delete(hub, argv[3]);
  if (command == "show" && argc == 4) return Show(hub, argv[3]);
  return Usage();
}
