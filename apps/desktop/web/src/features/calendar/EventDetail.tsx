import type { CalendarEvent } from '../../backend/types';
import { Button } from '../../components/Button';
import { useToast } from '../../components/Toast';
import { detailTime } from './dates';

export function EventDetail({ event }: { event: CalendarEvent }) {
  const toast = useToast();
  const notYet = () => toast.show({ message: 'Editing events is not available yet' });
  return (
    <div className="event-detail" data-selectable="">
      <div className="event-title">{event.title}</div>
      <div className="event-when">{detailTime(event)}</div>
      {event.location ? <div className="event-location">{event.location}</div> : null}
      <div className="event-actions">
        <Button size="sm" onClick={notYet}>
          Edit
        </Button>
        <Button size="sm" variant="danger" onClick={notYet}>
          Delete
        </Button>
      </div>
    </div>
  );
}
