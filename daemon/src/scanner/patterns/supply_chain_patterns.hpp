#pragma once
// Supply-chain rules: unpinned dependencies (package files only), scripts fetched from the
// network and run at once, code hidden behind a decoder and executed, and the dependency names
// of Python dependency files and npm manifests checked against abandoned and popular packages.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/patterns/engine.hpp"

namespace hv::scanner::patterns::supply_chain_patterns {

inline constexpr std::string_view kCategory = "Supply Chain";

extern const RuleGroup SC1_PATTERNS;  // package files only, compiled with "(?im)"
extern const RuleGroup SC2_PATTERNS;
extern const RuleGroup SC3_PATTERNS;

// Install-script and package-index hosts: an SC2 match whose URLs all point at one of them (or a
// subdomain of one) is reported as Low.
inline constexpr std::string_view TRUSTED_INSTALL_HOSTS[] = {
    "deb.nodesource.com", "rpm.nodesource.com", "get.docker.com", "install.python-poetry.org",
    "raw.githubusercontent.com", "brew.sh", "rustup.rs", "pypa.io", "pip.pypa.io", "astral.sh", "pypi.org",
    "npmjs.com", "github.com"};

inline constexpr std::string_view ABANDONED_PACKAGES[] = {
    "pycrypto", "nose",     "optparse",  "distribute", "mimetools", "multifile", "popen2",   "rfc822",
    "sets",     "sha",      "md5",       "commands",   "dircache",  "fpformat",  "htmllib",  "ihooks",
    "linuxaudiodev", "mhlib", "mimify",  "mutex",      "new",       "posixfile", "pre",      "regsub",
    "sgmllib",  "stat",     "statvfs",   "stringold",  "sunaudiodev", "sv",      "timing",   "toaiff",
    "user",     "xmllib",   "request",   "nomnom",     "optimist",  "dominion",  "npm-conf"};

inline constexpr std::string_view POPULAR_PYPI[] = {
    "requests", "numpy", "pandas", "flask", "django", "boto3", "setuptools", "pip", "urllib3", "pyyaml",
    "cryptography", "pillow", "pydantic", "sqlalchemy", "pytest", "click", "jinja2", "httpx", "aiohttp",
    "fastapi", "celery", "paramiko", "beautifulsoup4", "lxml", "scrapy", "redis", "pymongo", "psycopg2",
    "matplotlib", "scipy", "scikit-learn", "tensorflow", "torch", "keras", "transformers", "openai",
    "langchain", "gunicorn", "uvicorn", "rich", "typer", "black", "ruff", "mypy", "pylint", "flake8", "isort"};

inline constexpr std::string_view POPULAR_NPM[] = {
    "express", "react", "react-dom", "next", "vue", "angular", "lodash", "axios", "moment", "chalk", "commander",
    "inquirer", "webpack", "babel", "eslint", "prettier", "typescript", "jest", "mocha", "chai", "puppeteer",
    "socket.io", "mongoose", "sequelize", "passport", "jsonwebtoken", "dotenv", "cors", "body-parser", "nodemon",
    "pm2"};

// SC1, SC2, SC3 in scan order (SC5 and SC6 have no rows).
std::span<const RuleGroup* const> groups();

// True when the lower-cased path holds "requirements", "package.json", "pyproject.toml",
// "setup.py" or "pipfile" anywhere.
bool is_dep_file(std::string_view path);

// SC2's trust test on a match as cut: a pip or npm install in it, or at least one URL and every
// URL's host a trusted one.
bool is_trusted_fetch(std::string_view matched_text);

// Lower-cased (full Unicode mapping), then "_" made "-".
std::string normalize_name(std::string_view name);

// Levenshtein distance over code points (no transposition), or limit + 1 when it exceeds limit.
std::size_t bounded_distance(std::string_view a, std::string_view b, std::size_t limit);

// SC1 (package files), SC2, SC3, then SC5 and SC6 per dependency line (package files); content first.
std::vector<PatternFinding> scan(std::string_view content, std::string_view file);
void scan_into(ScanState& state, std::vector<PatternFinding>& out);

}  // namespace hv::scanner::patterns::supply_chain_patterns
