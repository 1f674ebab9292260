#pragma once
// Where the page may go: the main frame stays on the app's own scheme; links to the web, mail
// and telephone go to the desktop's opener; everything else goes nowhere.
#include <string>
#include <string_view>

namespace hv::app {

inline constexpr std::string_view kAppScheme = "halvorin";
// The address of a bundle file inside the window.
std::string app_url(std::string_view path);

enum class Navigation { Stay, Open, Refuse };

// True for an address of the app's own scheme.
bool is_app_url(std::string_view url);
// True for an address below `base` ("http://host:port/", its trailing "/" included); never for
// an empty base.
bool is_below(std::string_view url, std::string_view base);
// The web view's match pattern for the pages below `base`: "http://host/*". Patterns hold no
// port, so it matches the host's other ports too (their pages still get no command).
std::string page_pattern(std::string_view base);
// Stay: load it in the window; Open: hand it to the opener; Refuse: drop it.
Navigation classify_navigation(std::string_view url);
// The bundle path of an app address ("halvorin://localhost/a/b.js?x" -> "a/b.js"); empty when
// it is not one or when it climbs out of the bundle.
std::string bundle_path(std::string_view url);

}  // namespace hv::app
