// Stands in for the terminal's script when its npm package was not installed.
document.body.prepend(Object.assign(document.createElement("p"), {
  className: "missing",
  textContent: "The terminal (npm package @xterm/xterm) was not installed when wirrow-sim was built: run scripts/install-deps.sh sim, then build again.",
}));
