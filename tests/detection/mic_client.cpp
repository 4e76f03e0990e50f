// A microphone and window client for the tests: records from a source of the
// test sound server and, on request, runs below a process that owns an X
// window with a title; or only maps windows.
//
//   mic_client [--source NAME]                       records; prints "recording <pid>"
//   mic_client --window TITLE [--source NAME]       a hop process, then a window owner
//                                                   whose child records
//   mic_client --windows TITLE                       maps "TITLE" and creates "TITLE unmapped"
//                                                   unmapped, maps "TITLE transient" (transient
//                                                   for the first) and "TITLE utility" (a
//                                                   utility window); prints "windows <pid>"
// SIGUSR1 corks the stream, SIGUSR2 uncorks it (each acknowledged with
// "corked <pid>"/"uncorked <pid>"); SIGTERM ends the client. Every process of the chain
// ends when its parent does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/context.h>
#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

pa_mainloop* g_loop = nullptr;
pa_stream* g_stream = nullptr;

void end_with_parent() {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) std::_Exit(0);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_signal(pa_mainloop_api*, pa_signal_event*, int sig, void*) {
  if (g_stream == nullptr) return;
  const bool cork = sig == SIGUSR1;
  pa_operation* op = pa_stream_cork(
      g_stream, cork ? 1 : 0,
      [](pa_stream*, int, void* user) {
        say(std::string(user != nullptr ? "corked " : "uncorked ") + std::to_string(::getpid()));
      },
      cork ? g_stream : nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

int record(const std::string& source) {
  g_loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(g_loop);
  pa_signal_init(api);
  pa_signal_new(SIGUSR1, on_signal, nullptr);
  pa_signal_new(SIGUSR2, on_signal, nullptr);
  pa_context* context = pa_context_new(api, "mic-client");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* user) {
        const auto state = pa_context_get_state(c);
        if (!PA_CONTEXT_IS_GOOD(state)) std::_Exit(3);
        if (state != PA_CONTEXT_READY) return;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        g_stream = pa_stream_new(c, "capture", &spec, nullptr);
        pa_stream_set_state_callback(
            g_stream,
            [](pa_stream* s, void*) {
              const auto st = pa_stream_get_state(s);
              if (st == PA_STREAM_READY) say("recording " + std::to_string(::getpid()));
              if (!PA_STREAM_IS_GOOD(st)) std::_Exit(4);
            },
            nullptr);
        pa_stream_set_read_callback(
            g_stream,
            [](pa_stream* s, size_t, void*) {
              const void* data = nullptr;
              size_t bytes = 0;
              while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
                pa_stream_drop(s);
              }
            },
            nullptr);
        pa_stream_connect_record(g_stream, static_cast<const std::string*>(user)->c_str(), nullptr,
                                 PA_STREAM_NOFLAGS);
      },
      const_cast<std::string*>(&source));
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 2;
  int ret = 0;
  pa_mainloop_run(g_loop, &ret);
  return ret;
}

// A top-level window of this process titled `title`, not yet mapped.
Window make_window(Display* d, const std::string& title) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  return w;
}

int own_windows(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 5;
  const Window normal = make_window(d, title);
  XMapWindow(d, normal);
  (void)make_window(d, title + " unmapped");
  const Window transient = make_window(d, title + " transient");
  XSetTransientForHint(d, transient, normal);
  XMapWindow(d, transient);
  const Window utility = make_window(d, title + " utility");
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  XChangeProperty(d, utility, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  XMapWindow(d, utility);
  XSync(d, False);
  say("windows " + std::to_string(::getpid()));
  for (;;) ::pause();
}

int own_window(const std::string& title, const std::string& self, const std::string& source) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 5;
  const Window w = make_window(d, title);
  XMapWindow(d, w);
  XSync(d, False);
  say("window " + std::to_string(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    end_with_parent();
    ::execl("/proc/self/exe", self.c_str(), "--source", source.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = "mic";
  std::string title;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--source") == 0) source = argv[i + 1];
    if (std::strcmp(argv[i], "--window") == 0) title = argv[i + 1];
    if (std::strcmp(argv[i], "--windows") == 0) return own_windows(argv[i + 1]);
  }
  if (title.empty()) return record(source);
  // The hop: keeps the test process out of the recorder's three-process chain.
  const pid_t owner = ::fork();
  if (owner == 0) {
    end_with_parent();
    return own_window(title, argv[0], source);
  }
  int status = 0;
  ::waitpid(owner, &status, 0);
  return 0;
}
