// with_profile.exe PROFILE COMMAND...: runs COMMAND with USERPROFILE set to
// PROFILE and gives back its exit status. Wine hands every program the
// profile of the account its wineserver started with, whatever the Unix
// environment says, and one wineserver serves all the tests: this is how a
// test gives quoll.exe a home of its own. COMMAND ends with this program: it
// runs in a job that is killed when the job's last handle, ours, is closed.
#include <windows.h>

#include <string>

namespace {

// The next word of a command line, quoted or bare; line moves past it and
// the blanks after it.
std::wstring next_word(const wchar_t*& line) {
    std::wstring word;
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') word += *line++;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') word += *line++;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return word;
}

}  // namespace

int wmain() {
    const wchar_t* line = GetCommandLineW();
    next_word(line);
    const std::wstring profile = next_word(line);
    SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
    std::wstring command(line);

    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process))
        return 127;
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
