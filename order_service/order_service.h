// The order service: the remote method ReverseString of TServerMethods1, through which
// the mobile sales application delivers all of its work. One request text carries one
// of four commands, told apart by fixed character positions:
//   change table    characters 19-27 are `"NOVO" : `
//   close table     characters 1-13 are `{"FECHAR" : "`
//   client register characters 1-8 are "CLIENTES"
//   order           anything else
// The answer is a status text; an error that leaves the method (the unguarded steps)
// goes back to the client as the host's error reply.
//
// Runs on the session's thread with the session's instance; writes the console's panes
// and labels through the instance's console seam and reads its option boxes.
#pragma once

#include "database/server_methods.h"
#include "rtl/ustring.h"

namespace norvane {

UString ReverseString(TServerMethods1& self, const UString& Value);

}  // namespace norvane
