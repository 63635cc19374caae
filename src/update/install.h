#pragma once
// Putting a downloaded release in place of the running executable, and starting it again.
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ovelin::update {

// A program and its arguments, started without a shell of ours and without a window. On Windows
// a command may instead carry its whole command line, used exactly as it is (cmd.exe does not
// read the standard argument quoting).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string line;
  // Windows: variables set in the command's environment, for text that must not pass through
  // cmd.exe's parsing of its command line.
  std::vector<std::pair<std::string, std::string>> env{};

  bool operator==(const Command&) const = default;
};

// The path of the running executable, found once and remembered (after Install it names the new
// release, while the running image has become "<path>.old").
Result<std::string> executablePath();

// The directory that holds the running executable: where Download puts its file.
Result<std::string> WorkDir();

// The command that waits one second and starts exe again. Windows: the system folder's cmd.exe
// with the command line
//   "<System32>\cmd.exe" /d /v:off /s /c ""<System32>\timeout.exe" /t 1 /nobreak >nul & start "" "%OVELIN_RELAUNCH%""
// and OVELIN_RELAUNCH=<exe> in its environment (/s: cmd drops the outer pair of quotation marks
// and runs the rest as written; /d: no AutoRun; /v:off: no "!" expansion). cmd expands %NAME%
// even inside quotation marks, but only once: a folder named "%PATH%" stays what it is.
// Linux: /bin/sh -c 'sleep 1; exec "$0"' <exe>, the path passed as an argument, never inside the
// command text.
Command windowsRelaunch(const std::string& exe);
Command linuxRelaunch(const std::string& exe);
Command relaunchCommand(const std::string& exe);

// Moves the verified file newFile into the running executable's place: deletes "<exe>.old", then
// on Linux hard-links exe to it and renames newFile over exe (there is always an executable at
// exe); on Windows renames exe to it and newFile to exe (rolling back on failure). Returns the
// relaunch command, not started. A failure deletes newFile and gives E_UPDATE_MANUAL, and so does
// an executable carrying a file capability (Linux), which the new file would not have.
Result<Command> Install(const std::string& newFile);
// The same for an executable at a given path. On Linux an executable the package manager
// installed (listed in packageList, dpkg's list of the package's files) is left to it:
// E_UPDATE_MANUAL.
Result<Command> installAt(const std::string& exe, const std::string& newFile,
                          const std::string& packageList = "/var/lib/dpkg/info/ovelindns.list");
#ifndef _WIN32
// Whether packageList names exe as one of its lines.
bool ownedByPackage(const std::string& exe, const std::string& packageList);
#endif

// Deletes "<running executable>.old" left by an update and "ovelin-update-*" downloads left in its
// folder by a crash; errors are ignored.
void Cleanup();
void cleanupAt(const std::string& exe);

// Starts the command detached from this process (own session, no inherited descriptors, standard
// streams on /dev/null), so that it outlives the quit; fails when the program cannot be run.
Result<void> startDetached(const Command& c);

// The resume marker: "resume" in the data directory.
Result<std::string> resumePath();

}  // namespace ovelin::update
