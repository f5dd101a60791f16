// The toolkit application object: OnInit does the whole start-up in its fixed order, OnExit
// ends a run whose main loop ran out. Main thread only; the object keeps no state of its own
// (the process-wide state is in launcher_state.h).
#pragma once

#include <wx/app.h>

class launcher_app : public wxApp {
public:
    // The start-up, in its fixed order. Returns true whenever it returns at
    // all: failures that end the start-up end the process (status 1, or 0
    // after the help text).
    bool OnInit() override;
    // Logs the exit banner (debug_level > 2). Returns 0, the exit status of a
    // main loop that ended because the window closed.
    int OnExit() override;
};

wxDECLARE_APP(launcher_app);
