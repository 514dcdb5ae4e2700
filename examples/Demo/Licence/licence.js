// The licence: "Continue" only once the user has accepted it.

"use strict";

{
  const accept = /** @type {HTMLInputElement} */ (Demo.element("accept"));
  const next = Demo.button("next");

  const update = () => {
    next.disabled = !accept.checked;
    // Later pages and the set-up command can tell that the licence was accepted.
    if (accept.checked) installer.setenv("DEMO_LICENCE_ACCEPTED", "yes");
    else installer.unsetenv("DEMO_LICENCE_ACCEPTED");
  };
  accept.addEventListener("change", update);
  // Alt+A ticks the box; Return in it moves on as soon as the licence is accepted.
  accept.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && accept.checked) next.click();
  });
  Demo.beforeForward = () => accept.checked;
  update();
}
