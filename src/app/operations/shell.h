// The shell's own operations in the interface's table: the dialogs waiting for the page
// ("ShellPendingDialogs"), the page's answer ("ShellAnswerDialog"), the folder listing of the
// page's file dialogs ("ShellListDirectory"), a new folder made from a waiting folder or save
// dialog ("ShellMakeDirectory") and what the shell shows ("WindowStatus").
#pragma once

#include "app/shell/shell.h"

namespace quarnel::app {

class App;

void bindShellDialogOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
