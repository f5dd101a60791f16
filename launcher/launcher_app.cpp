// The launcher's entry: the application object's start-up and the handling
// of the command line.
#include "launcher/launcher_app.h"

#include "launcher/background_picture.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "launcher/settings.h"
#include "support/env/config_directory.h"
#include "support/env/convert_argument.h"
#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"
#include "support/net/tls_context.h"

#include <wx/display.h>

#include <cstdio>
#include <cstdlib>

wxIMPLEMENT_APP(launcher_app);

namespace {

void print_help(const char *program_name)
{
    if (debug_level <= 0)
        return;
    debug_printf("Syntax:\n");
    debug_printf("%s [-h] [-b] [-u] [-v]\n", program_name);
    debug_printf("\n");
    debug_printf("Options are:\n");
    debug_printf("  -h   - this help screen\n");
    debug_printf("  -b   - switch to beta test mode\n");
    debug_printf("  -u   - switch out of beta test mode\n");
    debug_printf("  -v   - more verbose debug printing\n");
    debug_printf("\n");
}

// Acts on the options in order; -h and an unknown option end the process,
// so whatever follows them is not looked at.
void handle_command_line(int argument_count, const wxCmdLineArgsArray &arguments)
{
    for (int index = 0; index < argument_count; ++index) {
        text_buffer argument;
        convert_argument(argument, arguments[index]);

        if (index == 0) {
            if (debug_level > 0)
                debug_printf("Executable name '%s'.\n", argument.text);
            continue;
        }

        if (word_in_list(argument.text, "-h --help")) {
            text_buffer program_name;
            convert_argument(program_name, arguments[0]);
            print_help(program_name.text);
            std::exit(0);
        } else if (word_in_list(argument.text, "-b --beta")) {
            if (debug_level > 0)
                debug_printf("Forcing beta test mode.\n");
            set_beta_test_mode(1);
        } else if (word_in_list(argument.text, "-u --unbeta")) {
            if (debug_level > 0)
                debug_printf("Forcing non-beta test mode.\n");
            set_beta_test_mode(0);
        } else if (word_in_list(argument.text, "-v --verbose")) {
            if (debug_level > 0)
                debug_printf("Setting verbose printing mode.\n");
            verbose_mode = 1;
        } else {
            if (debug_level > 0)
                debug_printf("Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", argument.text);
            std::exit(1);
        }
    }
}

// The client area of the display that holds the frame; the first display
// when it is on none yet.
wxRect display_area_of(wxWindow *frame)
{
    int index = wxDisplay::GetFromWindow(frame);
    if (index == wxNOT_FOUND)
        index = 0;
    return wxDisplay(static_cast<unsigned>(index)).GetClientArea();
}

} // namespace

bool launcher_app::OnInit()
{
    // 1.
    if (!vesk_client_set_up_config_directory("Orlendar")) {
        std::printf("Boot failed, unable to get at system config directory.\n");
        std::exit(1);
    }

    // 2.
    text_buffer logfile_name;
    text_append(logfile_name, vesk_client_get_config_directory());
    text_append(logfile_name, "/korvane_launcher_log.txt");
    vesk_client_set_debug_logfile_name(logfile_name.text);

    // 3.
    if (debug_level > 2)
        debug_printf("--------------------------- LAUNCHER START --------------------------\n");

    // 4. The update runs over plain HTTP; nothing here needs TLS.
    if (!init_ssl() && debug_level > 0)
        debug_printf("Boot failed, SSL startup is broken.\n");

    // 5.
    load_system_config_file();

    // 6. (lock_path, step 13, is built with the others.)
    build_launcher_paths();

    // 7. After the settings, so that -b and -u override and are saved.
    handle_command_line(argc, argv);

    // 8, 9.
    register_png_handler();
    decode_background_picture();

    // 10. Constructing the frame starts the window's timer.
    launcher_frame *frame = new launcher_frame(nullptr, wxID_ANY, "Orlendar Launcher", wxDefaultPosition,
                                               wxSize(launcher_window_width, launcher_window_height),
                                               wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW);

    // 11, 12. The frame's size is not read back: 480 x 300 as asked for.
    const wxRect area = display_area_of(frame);
    center_launcher_frame(frame, area.GetWidth(), area.GetHeight());
    frame->Show();
    SetTopWindow(frame);

    // 13. Makes the configuration directory and "executables", not the file.
    vesk_recursive_mkdir(lock_path.text, 0700, nullptr);

    // 14. Without the lock the timer keeps trying.
    updater_lock_fd = vesk_try_lock_file(lock_path.text);
    if (updater_lock_fd >= 0)
        frame->get_main_window().start_updater_thread();
    else if (debug_level > 1)
        debug_printf("OnInit(), unable to get updater file lock.\n");

    // 15.
    return true;
}

int launcher_app::OnExit()
{
    if (debug_level > 2)
        debug_printf("--------------------------- LAUNCHER EXIT --------------------------\n");
    wxApp::OnExit();
    return 0;
}
