import { mountPage } from "../shared/mountPage";
import { PopoverPage } from "./PopoverPage";

mountPage(PopoverPage);
