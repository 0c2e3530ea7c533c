import { createApp } from "vue";
import App from "./App.vue";
import "./styles/page.css";

createApp(App).mount("#app");
