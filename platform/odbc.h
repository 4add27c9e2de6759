// The ODBC API's headers: unixODBC's on Linux; on Windows the system's, which need
// windows.h first.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <sql.h>
#include <sqlext.h>
