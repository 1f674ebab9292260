// halvorin-app: the desktop window and tray of Halvorin Security.
#include "context/context.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    return hv::app::run(argc, argv, &hv::app::make_app_context, [](hv::app::Registry&) {});
}
