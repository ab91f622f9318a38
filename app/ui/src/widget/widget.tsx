import { mountPage } from "../shared/mountPage";
import { WidgetPage } from "./WidgetPage";

mountPage(WidgetPage);
