// The options the launcher adds to the JVM option list after sorting: its system properties, the
// class-path rewriting, the agent, class-data sharing and the hermetic JDK.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "file/base/helpers.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/classpath_wildcards.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/jar_handler.h"
#include "zuraradi/java/launcher/launcher_flags.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

constexpr size_t kClasspathOptionChars = sizeof(kClasspathOption) - 1;

void ReplaceOption(char** option, const std::string& text) {
  char* copy = strdup(text.c_str());
  CHECK(copy != nullptr);
  free(*option);
  *option = copy;
}

// The start-up sequence changes the process's root directory, user and group only as these flags
// ask; the group flag, when it follows the user, takes the user's value. With all three empty a
// path opens as it did before the sequence ran.
bool FileAccessUnchanged() {
  return core::GetFlag(FLAGS_chroot).empty() && FLAGS_uid.empty() && FLAGS_gid.empty();
}

}  // namespace

void Arguments::AddJavaProperties() {
  std::string command = "-Dsun.java.command=";
  if (!classname_.empty()) {
    std::string name = classname_;
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    command += name;
  } else {
    command += jar_file_;
  }
  for (int32_t i = 0; i < java_argc_; ++i) command += std::string(" ") + java_argv_[i];
  vm_args_->AddOption(command.c_str(), -1);
  vm_args_->AddOption("-Dsun.java.launcher=VORNEL3", -1);
  vm_args_->AddOption(("-Dsun.java.launcher.pid=" + std::to_string(getpid())).c_str(), -1);
  vm_args_->AddOption("-Dsun.net.maxDatagramSockets=2147483647", -1);
  vm_args_->AddOption("-Dsun.misc.URLClassPath.disableJarChecking=true", -1);
  vm_args_->AddOption("-Dsun.security.util.HostnameChecker.enableStrictHostnameChecking=true", -1);
}

void Arguments::ClasspathTransformer(char** option) {
  if (strncmp(*option, kClasspathOption, kClasspathOptionChars) != 0) return;
  std::string classpath = *option + kClasspathOptionChars;
  if (!classpath.empty() && classpath[0] == '@' && classpath.find(':') == std::string::npos) {
    std::string contents;
    // A file whose name begins with "@" is an ordinary class-path entry.
    if (!file::GetContents(classpath, &contents, file::Defaults()).ok() &&
        file::GetContents(classpath.substr(1), &contents, file::Defaults()).ok()) {
      if (!contents.empty() && contents.back() == '\n') contents.pop_back();
      classpath = contents;
      ReplaceOption(option, kClasspathOption + classpath);
    }
  }
  std::string expanded;
  if (ExpandClasspathWildcards(classpath.c_str(), &expanded)) {
    ReplaceOption(option, kClasspathOption + expanded);
  }
}

bool Arguments::MatchSharedLibraryAgentFlag(const char* vm_option) {
  CHECK(vm_option != nullptr) << "vm_option != nullptr";
  constexpr std::string_view kPrefix = "-agentpath:";
  constexpr std::string_view kAgent = "libjvmstatagent.so";
  std::string_view option(vm_option);
  bool matches = option.size() >= 29 && option.substr(0, kPrefix.size()) == kPrefix &&
                 option.substr(option.size() - kAgent.size()) == kAgent;
  if (matches) LOG(INFO) << "java_agent_in_launcher enabled: ignoring " << option;
  return matches;
}

void Arguments::SetAgentOptions() {
  if (!core::GetFlag(FLAGS_java_agent_in_launcher)) return;
  vm_args_->AddLauncherOption("-XX:+VornelJvmtiInExecutable", 0);
  // The agent asks for the resource-exhausted event, and the JVM logs every such event it posts
  // (each OutOfMemoryError, each failed thread start) at error level to standard output, where it
  // would mix with the program's own output. Before the user's options: -Xlog:jvmti=... wins.
  vm_args_->AddLauncherOption("-Xlog:jvmti=off", 0);
  vm_args_->RemoveMatches([](char* option) { return MatchSharedLibraryAgentFlag(option); });
}

void Arguments::RememberSharedArchiveOffset(const std::string& offset) {
  shared_archive_offset_ = offset;
  shared_archive_offset_known_ = true;
}

void Arguments::SetUpSharedArchiveOptions() {
  if (core::GetFlag(FLAGS_disable_deploy_jar_cds) || jar_file_.empty()) return;
  std::string offset;
  if (shared_archive_offset_known_ && FileAccessUnchanged()) {
    offset = shared_archive_offset_;
  } else {
    JarHandler jar(jar_file_);
    offset = jar.ManifestValueFor("jsa-offset");
  }
  if (!offset.empty()) AddSharedArchiveOptions(jar_file_, offset);
}

void Arguments::AddSharedArchiveOptions(const std::string& jar, const std::string& offset) {
  vm_args_->AddLauncherOption(("-XX:SharedArchiveFile=" + jar).c_str(), -1);
  vm_args_->AddOption(("-Dcds.start.file.offset=" + offset).c_str(), -1);
}

void Arguments::AddHermeticJDKOption(const std::string& jar, const std::string& offset,
                                     const std::string& size, const std::string& home) {
  if (hermetic_disabled_) {
    LOG(QFATAL) << "Hermetic is already disabled by -XX:+DisabledHermetic.";
  }
  if (offset.empty() || size.empty()) return;
  vm_args_->AddLauncherOption(("-XX:UseHermeticJDK=" + jar + "," + offset + "," + size).c_str(),
                              -1);
  vm_args_->AddOption(("-Djdk.internal.misc.JavaHome.Directory=" + home).c_str(), -1);
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
