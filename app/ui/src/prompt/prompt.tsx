import { mountPage } from "../shared/mountPage";
import { PromptPage } from "./PromptPage";

mountPage(PromptPage);
