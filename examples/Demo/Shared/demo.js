// What every page of the demo shares; make-bundle copies this file into each extension. Each page
// is a document of its own, so nothing here is shared at run time: every page has its copy.
//
// A page marks its buttons with data-action="back", "next" or "quit" and names its step in
// <body data-step="...">; this file wires them, lists the steps, focuses the page's first control
// whenever the page is shown, and lets Escape ask to quit.

"use strict";

const Demo = {
  /** The extensions of InstallerPreferences.plist, in their order, with the names the user reads. */
  steps: [
    { name: "Welcome", title: "Welcome" },
    { name: "Licence", title: "Licence" },
    { name: "Destination", title: "Install folder" },
    { name: "Download", title: "Download" },
    { name: "Install", title: "Install" },
    { name: "Finish", title: "Summary" },
  ],

  /**
   * Set by a page that must agree before the user moves on: answers whether "next" may go forward.
   * @type {(() => boolean) | null}
   */
  beforeForward: null,

  /** @param {string} message */
  log(message) {
    installer.log("Demo: " + message);
  },

  /**
   * @param {string} id
   * @returns {HTMLElement}
   */
  element(id) {
    const found = document.getElementById(id);
    if (!found) throw new Error("The page has no element #" + id);
    return found;
  },

  /**
   * @param {string} id
   * @returns {HTMLButtonElement}
   */
  button(id) {
    return /** @type {HTMLButtonElement} */ (Demo.element(id));
  },

  /**
   * A size as people read it: "6.0 MB".
   * @param {number} bytes
   */
  formatBytes(bytes) {
    if (!(bytes >= 0)) return "unknown size";
    const units = ["bytes", "kB", "MB", "GB", "TB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    return unit === 0 ? value + " bytes" : value.toFixed(1) + " " + units[unit];
  },

  /**
   * Shows a line of status, good, bad or plain.
   * @param {HTMLElement} element
   * @param {string} text
   * @param {"good" | "bad" | ""} [kind]
   */
  setStatus(element, text, kind = "") {
    element.textContent = text;
    element.classList.toggle("good", kind === "good");
    element.classList.toggle("bad", kind === "bad");
  },

  /**
   * A task of an <ol class="tasks"> list: "", "running", "done" or "failed".
   * @param {HTMLElement} element
   * @param {"" | "running" | "done" | "failed"} state
   */
  setTaskState(element, state) {
    element.classList.remove("running", "done", "failed");
    if (state) element.classList.add(state);
  },

  /** The control that gets the keyboard when the page is shown: [data-focus], else the primary button. */
  focusFirstControl() {
    const wanted = document.querySelector("[data-focus]:not(:disabled)") || document.querySelector("button.primary:not(:disabled)");
    // The page stays scrolled to its top, where its heading is; the buttons are always in view.
    if (wanted instanceof HTMLElement) wanted.focus({ preventScroll: true });
  },

  listSteps() {
    const list = document.querySelector(".steps ol");
    if (!list) return;
    const current = document.body.dataset.step;
    const currentIndex = Demo.steps.findIndex((step) => step.name === current);
    list.replaceChildren(
      ...Demo.steps.map((step, index) => {
        const item = document.createElement("li");
        item.textContent = Demo.text("step." + step.name, step.title);
        item.dataset.number = String(index + 1);
        if (index === currentIndex) item.setAttribute("aria-current", "step");
        else if (index < currentIndex) item.classList.add("done");
        return item;
      }),
    );
  },

  /**
   * The page's texts in the user's language: "texts-LANG.json" beside the page (make-bundle puts
   * the shared ones in every extension), by the language installer.osLanguage() gives ("de-DE"
   * reads texts-de-DE.json, else texts-de.json). English is the page itself, so it needs no file.
   * @type {Record<string, string>}
   */
  texts: {},

  loadTexts() {
    const language = installer.osLanguage();
    if (!language) return;
    const folder = decodeURIComponent(new URL(".", location.href).pathname);
    for (const tag of [language, language.split("-")[0]]) {
      const path = folder + "texts-" + tag + ".json";
      // Asked first: a missing file would log a failure for every English user.
      if (!installer.isFile(path)) continue;
      const contents = installer.fileContents(path);
      try {
        Demo.texts = contents ? JSON.parse(contents) : {};
        Demo.log("texts from texts-" + tag + ".json");
      } catch (error) {
        Demo.log("cannot read " + path + ": " + error);
      }
      return;
    }
  },

  /**
   * A text in the user's language, or the English one given.
   * @param {string} key
   * @param {string} english
   */
  text(key, english) {
    return Object.prototype.hasOwnProperty.call(Demo.texts, key) ? Demo.texts[key] : english;
  },

  /**
   * Puts the translated texts in: elements marked data-text="KEY" get the text of KEY; a button's
   * text marks its access key with "_" ("_Weiter"), which becomes its accesskey and its underline.
   */
  translatePage() {
    for (const element of document.querySelectorAll("[data-text]")) {
      const key = /** @type {HTMLElement} */ (element).dataset.text || "";
      if (Object.prototype.hasOwnProperty.call(Demo.texts, key)) element.textContent = Demo.texts[key];
    }
    for (const button of document.querySelectorAll("button[data-action]")) {
      const label = Demo.texts["button." + /** @type {HTMLElement} */ (button).dataset.action];
      const marker = label ? label.indexOf("_") : -1;
      if (!label || marker < 0 || marker + 1 >= label.length) continue;
      const key = document.createElement("span");
      key.className = "key";
      key.textContent = label[marker + 1];
      button.replaceChildren(label.slice(0, marker), key, label.slice(marker + 2));
      button.setAttribute("accesskey", label[marker + 1].toLowerCase());
    }
  },

  start() {
    Demo.loadTexts();
    Demo.translatePage();
    Demo.listSteps();
    for (const button of document.querySelectorAll("button[data-action]")) {
      button.addEventListener("click", () => {
        const action = /** @type {HTMLElement} */ (button).dataset.action;
        if (action === "back") installer.back();
        else if (action === "next" && (!Demo.beforeForward || Demo.beforeForward())) installer.forward();
        else if (action === "quit") installer.quitWithConfirm();
      });
    }
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && !event.defaultPrevented) {
        event.preventDefault();
        installer.quitWithConfirm();
      }
    });
    // Pages are loaded once and kept: "pluginShow" comes each time the page enters the window.
    document.addEventListener("pluginShow", () => {
      Demo.log("showing " + document.body.dataset.step);
      Demo.focusFirstControl();
    });
  },
};

Demo.start();
