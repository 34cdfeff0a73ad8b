// The log lines of the account request layer and the account manager's memory: the prefix
// "[<tag>\t] <function>() " and the message, printed as one text so that lines of several threads
// never mix.
#pragma once

namespace quv::qon {

void ModuleLog(const char* tag, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the error mark: "[<tag>\tE] <function>() ".
void ModuleErrorLog(const char* tag, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quv::qon
