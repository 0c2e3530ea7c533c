// Stand-ins for the screens that later work builds: each names its screen, shows the
// route's properties and the program's version, so the route table, the guard and the
// focus rule are final now. A main screen's stand-in sits inside the main frame, whose
// content region is "main"; the others give their own region that id and tab index.

import { defineComponent, h, onMounted, ref, type Component } from "vue";
import BrandMark from "../components/BrandMark.vue";
import ShellNav from "../components/shell/ShellNav.vue";
import { appVersion, appVersionLabel } from "../platform/config";

export function placeholderScreen(name: string, props: readonly string[] = [], options: { framed?: boolean } = {}): Component {
  return defineComponent({
    name,
    props: Object.fromEntries(props.map((prop) => [prop, { type: null, default: undefined }])),
    setup(properties) {
      const version = ref("");
      onMounted(async () => {
        version.value = appVersionLabel(await appVersion());
      });
      const content = () => [
        h(BrandMark, { size: 28 }),
        h("h1", { class: "screen-placeholder__title" }, "Zelto"),
        h("p", { class: "screen-placeholder__screen muted" }, name),
        ...props.map((prop) => h("p", { class: "muted", [`data-prop-${prop}`]: "" }, `${prop}: ${String(properties[prop])}`)),
        h("p", { class: "screen-placeholder__version muted", "data-app-version": "" }, version.value),
      ];
      if (options.framed === true) return () => h(ShellNav, null, () => h("div", { class: "screen-placeholder", "data-screen": name }, content()));
      return () => h("main", { id: "main", tabindex: -1, class: "screen-placeholder", "data-screen": name }, content());
    },
  });
}
